#include "util/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korvane {

std::string errno_text(int err) {
    if (err < 0) err = -err;
    char buf[256];
    // The GNU strerror_r: it may return a static text instead of filling buf.
    return strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
    if (err < 0) err = -err;
    return fmt::format("{} (os error {})", errno_text(err), err);
}

}  // namespace korvane
