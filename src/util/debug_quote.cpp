#include "util/debug_quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace korvane {

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Characters shown escaped: controls, separators other than the blank,
// format characters, combining marks, private use and non-characters.
bool does_not_print(char32_t c) {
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
    // The mask catches the last two code points of every plane, e.g. 0xFFFE, 0x1FFFF and 0x10FFFE.
    if (in(c, 0xE000, 0xF8FF) || in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
    if (in(c, 0xE0000, 0xE0FFF) || c >= 0xF0000) return true;
    return false;
}

}  // namespace

std::string debug_quote(std::string_view s, QuoteStyle style) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = static_cast<unsigned char>(s[i]);
        std::size_t n = 1;
        if (style == QuoteStyle::NonPrinting && cp >= 0x80) {
            if (std::size_t len = utf8::sequence_length(s, i)) {
                std::size_t j = i;
                cp = utf8::decode(s, j);
                n = len;
            }
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: {
                const bool escaped =
                    style == QuoteStyle::NonPrinting ? does_not_print(cp) : (cp < 0x20 || cp == 0x7F);
                if (escaped) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else out.append(s.substr(i, n));
            }
        }
        // Skips the whole sequence so its continuation bytes are not read again.
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace korvane
