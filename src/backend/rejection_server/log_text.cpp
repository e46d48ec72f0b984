/*
 * Escapes network text byte by byte for logs: printable ASCII passes through, backslash is
 * doubled, any other byte becomes \xNN, so a tab gives \x09.
 */
#include "backend/rejection_server/log_text.hpp"

#include <cstdio>

namespace korvane::rejection_server {

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace korvane::rejection_server
