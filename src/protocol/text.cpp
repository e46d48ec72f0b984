#include "protocol/text.hpp"

namespace korvane::protocol {

namespace {

// Length of the valid UTF-8 sequence at p[0..n), or 0 when it is invalid.
std::size_t utf8_seq_len(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(Bytes b) {
    const std::uint8_t* p = b.data();
    std::size_t n = b.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            __builtin_memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t l = utf8_seq_len(p + i, n - i);
        if (l == 0) return false;
        i += l;
    }
    return true;
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    const std::uint8_t c = b(0);
    char32_t cp;
    if (c < 0x80) {
        cp = c;
        i += 1;
    } else if (c < 0xE0) {
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        i += 2;
    } else if (c < 0xF0) {
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        i += 3;
    } else {
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
        i += 4;
    }
    return cp;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        if (!is_unicode_space(decode_utf8(s, j))) break;
        begin = j;
    }
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < s.size()) {
        if (!is_unicode_space(decode_utf8(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    auto esc_byte = [&](std::uint8_t c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    };
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) esc_byte(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t l = utf8_seq_len(p + i, s.size() - i);
        if (l == 0) {
            esc_byte(c);
            ++i;
            continue;
        }
        std::size_t j = i;
        char32_t cp = decode_utf8(s, j);
        // C1 controls, bidirectional overrides and isolates can disguise a
        // name in a terminal; show them as code points.
        if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
            cp == 0x200E || cp == 0x200F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(s.substr(i, l));
        }
        i += l;
    }
}

std::string escape_for_log(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s);
    return out;
}

}  // namespace korvane::protocol
