#pragma once
// Operating-system error numbers as the agent's messages show them.

#include <string>

namespace korvane {

// The system's text for an error number ("No such file or directory"); a
// negative number (as libbpf and raw system calls return them) reads as its
// positive.
std::string errno_text(int err);

// "<system text> (os error N)", N positive.
std::string os_error_text(int err);

}  // namespace korvane
