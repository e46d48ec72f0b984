#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// validation, decoding and lossy conversion, for text from packets, files,
// programs and the command line alike.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::utf8 {

bool is_valid(std::span<const std::uint8_t> bytes);
inline bool is_valid(std::string_view s) {
    return is_valid(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Length of the valid sequence that starts at s[i], 0 when none does.
std::size_t sequence_length(std::string_view s, std::size_t i);

// Decodes the code point of the valid sequence at s[i]; advances i past it.
char32_t decode(std::string_view s, std::size_t& i);

enum class Replace {
    MaximalSubpart,  // each maximal invalid subpart becomes one U+FFFD
    EachByte,        // each byte that starts no valid sequence becomes one U+FFFD
};

// The text with invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes, Replace how = Replace::MaximalSubpart);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The first n code points of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace korvane::utf8
