#pragma once
// UTF-8 checks for text that comes from files, programs and the command line.

#include <string>
#include <string_view>

namespace korvane::utf8 {

bool is_valid(std::string_view bytes);

// Every invalid sequence replaced by U+FFFD (maximal-subpart rule).
std::string lossy(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The first n code points of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace korvane::utf8
