#include "backend/fs_lsm/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korvane::fs_lsm {

IoError IoError::from_errno(int code) { return IoError{code, {}}; }

IoError IoError::custom(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::display() const {
    if (code == 0) return text;
    char buf[256];
    const char* msg = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, code);
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace korvane::fs_lsm
