/*
 * Implements text.hpp's trimming and lower-casing; Unicode trimming decodes with utf8::decode and
 * so needs valid UTF-8.
 */
#include "util/text.hpp"

#include "util/utf8.hpp"

namespace korvane {

std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The remaining spaces, U+2000 to U+200A, take one range check.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        if (!is_unicode_space(utf8::decode(s, j))) break;
        begin = j;
    }
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < s.size()) {
        // decode has already advanced i, so end lands just past each non-space code point, and
        // trailing spaces never move it.
        if (!is_unicode_space(utf8::decode(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string lower_ascii(std::string_view s, KelvinSign kelvin) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // The Kelvin sign's three UTF-8 bytes become one 'k', and i skips its two trailing bytes.
        if (kelvin == KelvinSign::AsK && s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else {
            out += lower_ascii(c);
        }
    }
    return out;
}

}  // namespace korvane
