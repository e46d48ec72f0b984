#pragma once

#include <string>
#include <string_view>

namespace korvane {

enum class QuoteStyle {
    // Bytes taken one by one: ASCII control characters escaped, every other
    // byte kept as is.
    Controls,
    // Code points of UTF-8 text: also the characters that do not print
    // (C1 controls, format and separator characters other than the blank,
    // combining marks, private use, non-characters) shown as \u{hex}. A byte
    // that starts no valid sequence is taken as the code point of its value.
    NonPrinting,
};

// The debug form of a text in messages: double quotes, with quotation marks,
// backslashes and \0 \t \r \n escaped, other escaped characters as \u{hex}.
std::string debug_quote(std::string_view s, QuoteStyle style = QuoteStyle::Controls);

}  // namespace korvane
