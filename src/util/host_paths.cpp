/*
 * Reads whole files through raw descriptors and keeps one process-wide HostPaths with the default
 * roots.
 */
#include "util/host_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

Expected<std::string, int> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // Interrupted reads are retried; any other error closes the file and returns errno,
            // saved before close can change it.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

const HostPaths& HostPaths::system() {
    // Built once on the first call; the language makes that initialization thread-safe.
    static const HostPaths paths;
    return paths;
}

}  // namespace korvane
