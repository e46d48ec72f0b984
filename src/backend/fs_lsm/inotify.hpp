#pragma once
// An inotify instance as an asynchronous event stream, shared by the inode and
// cgroup watchers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "backend/fs_lsm/io_error.hpp"
#include "util/expected.hpp"

namespace korvane::fs_lsm {

namespace asio = boost::asio;

struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::optional<std::string> name;  // absent for events on the watched directory itself
    bool operator==(const InotifyEvent&) const = default;
};

// Decodes the records of one read; a truncated tail is dropped.
std::vector<InotifyEvent> parse_inotify_events(const std::uint8_t* data, std::size_t len);

// Names of the set flags without the IN_ prefix, joined by " | ".
std::string fmt_inotify_mask(std::uint32_t mask);

class InotifyStream {
public:
    // inotify_init1(IN_CLOEXEC | IN_NONBLOCK).
    static Expected<int, IoError> create_fd();

    // Takes ownership of fd.
    InotifyStream(const asio::any_io_executor& ex, int fd);

    Expected<int, IoError> add_watch(const std::string& path, std::uint32_t mask);

    // The events of the next read. An empty list with no error means the
    // stream ended.
    struct Batch {
        boost::system::error_code error;
        std::vector<InotifyEvent> events;
        bool ended = false;
    };
    asio::awaitable<Batch> next();

private:
    asio::posix::stream_descriptor sd_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace korvane::fs_lsm
