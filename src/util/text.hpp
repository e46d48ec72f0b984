#pragma once
// White space, trimming and case folding for text read from files, programs,
// configuration and packets.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Space, \t, \n, \v, \f and \r.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims ASCII white space at both ends.
std::string_view trim_ascii_space(std::string_view s);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

enum class KelvinSign {
    Keep,
    // KELVIN SIGN (U+212A) lower-cases to an ASCII 'k': where text is compared
    // with ASCII keywords, it is the one non-ASCII character that can match.
    AsK,
};

// ASCII letters lower-cased; every other byte kept (the Kelvin sign aside).
std::string lower_ascii(std::string_view s, KelvinSign kelvin = KelvinSign::Keep);

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when lower-cased as lower_ascii does (no Kelvin sign).
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace korvane
