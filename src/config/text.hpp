#pragma once
// Small text helpers of configuration loading.

#include <string>
#include <string_view>

namespace korvane::config_text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The text in double quotes with \" \\ \0 \t \r \n escaped and characters
// that do not print (controls, format and separator characters, combining
// marks, private use) as \u{hex}. Input must be valid UTF-8.
std::string quote(std::string_view s);

// Lower-casing for keyword comparison. Only characters whose lower case is
// ASCII matter for the keywords (ASCII letters and the Kelvin sign); every
// other byte is kept.
std::string lower_keyword(std::string_view s);

}  // namespace korvane::config_text
