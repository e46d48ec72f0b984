#pragma once
// An operating-system error as the file-access messages show it: the system's
// error text followed by the error number, e.g.
// "No such file or directory (os error 2)".

#include "util/debug_quote.hpp"
#include <string>

namespace korvane::fs_lsm {

struct IoError {
    int code = 0;          // errno; 0 when only `text` describes the failure
    std::string text;      // used when code is 0

    static IoError from_errno(int code);
    static IoError custom(std::string text);
    std::string display() const;
    bool operator==(const IoError&) const = default;
};

using korvane::debug_quote;

}  // namespace korvane::fs_lsm
