#pragma once
// Texts from the network (server names) made safe for a log line.

#include <string>
#include <string_view>

namespace korvane::rejection_server {

// Printable ASCII is kept; backslash and every other byte become \\ and \xNN.
std::string escape_for_log(std::string_view text);

}  // namespace korvane::rejection_server
