/*
 * Builds IoError values from an errno or from free text; display shows the system's text whenever
 * code is nonzero.
 */
#include "backend/fs_lsm/io_error.hpp"

#include "util/os_error.hpp"

namespace korvane::fs_lsm {

IoError IoError::from_errno(int code) { return IoError{code, {}}; }

IoError IoError::custom(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::display() const {
    if (code == 0) return text;
    return os_error_text(code);
}

}  // namespace korvane::fs_lsm
