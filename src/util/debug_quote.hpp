#pragma once

#include <string>
#include <string_view>

namespace korvane {

// The debug form of a text in messages: double quotes, with quotation marks,
// backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace korvane
