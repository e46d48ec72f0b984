/*
 * Counts this process's descriptors whose /proc/self/fd link names a perf event; an unreadable
 * directory or link counts nothing.
 */
#include "support/perf_fds.hpp"

#include <filesystem>
#include <system_error>

namespace korvane::test {

int perf_fds() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec).string() == "anon_inode:[perf_event]") ++n;
    }
    return n;
}

}  // namespace korvane::test
