#pragma once
// An operating-system error as the file-access messages show it: the system's
// error text followed by the error number, e.g.
// "No such file or directory (os error 2)".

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

// A text in double quotes with quotes, backslashes and control characters
// escaped (the "debug form" of a value in messages).
std::string debug_quote(std::string_view s);

}  // namespace korvane::fs_lsm
