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

}  // namespace korvane::fs_lsm
