/*
 * Text helpers for configuration loading, built on one UTF-8 decoder. is_valid_utf8 walks the
 * string one code point at a time and stops at the first invalid one. quote uses the same decoder
 * to copy printable characters unchanged and to escape the rest. lower_keyword works byte by byte
 * and needs no decoding, because it changes only ASCII capitals and one three-byte sequence.
 */
#include "config/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace korvane::config_text {

namespace {

// Decodes one code point at s[i]; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // The lead byte picks the length and gives the first payload bits. For example, 0xC3 0xA9
    // gives len 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which passes the two-byte minimum
    // of 0x80.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is reported as invalid, so the loop never reads
    // past the end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms. For example, 0xC0 0x80 decodes to 0, which is below the two-byte
    // minimum of 0x80, so the function returns 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Characters shown escaped: controls, separators other than the blank,
// format characters, combining marks, private use and non-characters.
bool shown_escaped(char32_t c) {
    if (c < 0x20 || in(c, 0x7F, 0x9F) || c == 0xAD || c == 0xA0) return true;
    if (c == 0x1680 || in(c, 0x2000, 0x200F) || in(c, 0x2028, 0x202F) || in(c, 0x205F, 0x206F) || c == 0x3000)
        return true;
    if (in(c, 0x300, 0x36F) || in(c, 0x483, 0x489) || in(c, 0x591, 0x5BD) || in(c, 0x600, 0x605) || c == 0x61C ||
        in(c, 0x610, 0x61A) || in(c, 0x64B, 0x65F) || c == 0x670 || in(c, 0x6D6, 0x6DD) || in(c, 0x6DF, 0x6E4) ||
        c == 0x70F || c == 0x180E)
        return true;
    if (in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20F0) || in(c, 0xFE00, 0xFE0F) ||
        in(c, 0xFE20, 0xFE2F) || c == 0xFEFF || in(c, 0xFFF9, 0xFFFB))
        return true;
    // The mask test catches the last two code points of every plane. For example, 0xFFFE, 0x1FFFF
    // and 0x10FFFE each give 0xFFFE after masking.
    if (in(c, 0xE000, 0xF8FF) || in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
    // Everything from 0xF0000 up to the 0x10FFFF limit that decode enforces is shown escaped.
    if (in(c, 0xE0000, 0xE0FFF) || c >= 0xF0000) return true;
    return false;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const auto n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto n = decode(s, i, cp);
        if (n == 0) {  // not reached for valid input; show the byte
            cp = static_cast<unsigned char>(s[i]);
            n = 1;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (shown_escaped(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // A printable character is copied as its original n bytes, not re-encoded.
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string lower_keyword(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Multi-byte sequences other than the one below pass through byte by byte, because each of
        // their bytes is 0x80 or above and so misses the ASCII range.
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN lower-cases to 'k'
            out += 'k';
            // Together with the loop's ++i, this skips all three bytes of the sequence.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace korvane::config_text
