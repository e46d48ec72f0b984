#include "util/utf8.hpp"

#include <cstring>

namespace korvane::utf8 {

namespace {

// Length of the valid sequence at p[0..n), or 0 when it is invalid; then
// *bad, when asked for, is the length of its maximal invalid subpart (at
// least 1).
inline std::size_t scan(const std::uint8_t* p, std::size_t n, std::size_t* bad) {
    const std::uint8_t c = p[0];
    if (c < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        if (bad) *bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool ok = k < n && (k == 1 ? p[k] >= lo && p[k] <= hi : (p[k] & 0xC0) == 0x80);
        if (!ok) {
            if (bad) *bad = k;
            return 0;
        }
    }
    return need + 1;
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

namespace {

// Index of the first byte at or after i that is not ASCII, n when none is;
// eight bytes at a time where it can.
inline std::size_t skip_ascii(const std::uint8_t* p, std::size_t n, std::size_t i) {
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n || p[i] >= 0x80) return i;
        ++i;
    }
    return n;
}

// Validation from the first byte that is not ASCII on. Out of line, so that
// the all-ASCII path of is_valid stays a call-free leaf.
[[gnu::noinline]] bool valid_from(const std::uint8_t* p, std::size_t n, std::size_t i) {
    while (i < n) {
        const std::size_t l = scan(p + i, n - i, nullptr);
        if (l == 0) return false;
        i = skip_ascii(p, n, i + l);
    }
    return true;
}

}  // namespace

bool is_valid(std::span<const std::uint8_t> bytes) {
    const std::size_t i = skip_ascii(bytes.data(), bytes.size(), 0);
    return i == bytes.size() || valid_from(bytes.data(), bytes.size(), i);
}

std::size_t sequence_length(std::string_view s, std::size_t i) {
    return scan(bytes_of(s) + i, s.size() - i, nullptr);
}

char32_t decode(std::string_view s, std::size_t& i) {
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

std::string lossy(std::string_view bytes, Replace how) {
    std::string out;
    out.reserve(bytes.size());
    const std::uint8_t* p = bytes_of(bytes);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const std::size_t n = scan(p + i, bytes.size() - i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += how == Replace::MaximalSubpart ? bad : 1;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace korvane::utf8
