/*
 * Reads inotify events through an Asio stream descriptor and decodes the raw records that each
 * read returns. create_fd opens the descriptor, the InotifyStream constructor takes it over, and
 * add_watch registers paths on it. Each co_await of next performs one read into the 4096-byte
 * buffer, which every call reuses, and hands the bytes to parse_inotify_events. fmt_inotify_mask
 * turns a mask into text for messages.
 */
#include "backend/fs_lsm/inotify.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::fs_lsm {

std::vector<InotifyEvent> parse_inotify_events(const std::uint8_t* data, std::size_t len) {
    std::vector<InotifyEvent> out;
    std::size_t off = 0;
    // Each record is a fixed header followed by ev.len name bytes, so the loop runs only while a
    // whole header remains.
    while (off + sizeof(inotify_event) <= len) {
        inotify_event ev;
        // The header is copied out rather than cast in place, so the byte offset needs no
        // alignment.
        std::memcpy(&ev, data + off, sizeof ev);
        std::size_t total = sizeof(inotify_event) + ev.len;
        // If a record's name runs past len, parsing stops there and that record and every later
        // byte are dropped.
        if (off + total > len) break;
        InotifyEvent e;
        e.wd = ev.wd;
        e.mask = ev.mask;
        if (ev.len > 0) {
            const char* name = reinterpret_cast<const char*>(data + off + sizeof(inotify_event));
            // The name is NUL-padded inside ev.len, and strnlen trims the padding: a 16-byte name
            // field holding "a.txt" gives "a.txt".
            e.name = std::string(name, ::strnlen(name, ev.len));
        }
        out.push_back(std::move(e));
        off += total;
    }
    return out;
}

std::string fmt_inotify_mask(std::uint32_t mask) {
    static constexpr std::pair<std::uint32_t, const char*> flags[] = {
        {IN_ACCESS, "ACCESS"},         {IN_MODIFY, "MODIFY"},           {IN_ATTRIB, "ATTRIB"},
        {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_CLOSE_NOWRITE, "CLOSE_NOWRITE"}, {IN_OPEN, "OPEN"},
        {IN_MOVED_FROM, "MOVED_FROM"}, {IN_MOVED_TO, "MOVED_TO"},       {IN_CREATE, "CREATE"},
        {IN_DELETE, "DELETE"},         {IN_DELETE_SELF, "DELETE_SELF"}, {IN_MOVE_SELF, "MOVE_SELF"},
        {IN_UNMOUNT, "UNMOUNT"},       {IN_Q_OVERFLOW, "Q_OVERFLOW"},   {IN_IGNORED, "IGNORED"},
        {IN_ONLYDIR, "ONLYDIR"},       {IN_DONT_FOLLOW, "DONT_FOLLOW"}, {IN_EXCL_UNLINK, "EXCL_UNLINK"},
        {IN_MASK_CREATE, "MASK_CREATE"}, {IN_MASK_ADD, "MASK_ADD"},     {IN_ISDIR, "ISDIR"},
        {IN_ONESHOT, "ONESHOT"},
    };
    std::string out;
    // Names follow the table order, not bit order. IN_CREATE | IN_ISDIR gives "CREATE | ISDIR",
    // and a mask of 0 gives an empty string.
    for (auto [bit, name] : flags) {
        if (!(mask & bit)) continue;
        if (!out.empty()) out += " | ";
        out += name;
    }
    return out;
}

Expected<int, IoError> InotifyStream::create_fd() {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return Unexpected(IoError::from_errno(errno));
    return fd;
}

InotifyStream::InotifyStream(const asio::any_io_executor& ex, int fd) : sd_(ex, fd), buf_(4096, 0) {}

Expected<int, IoError> InotifyStream::add_watch(const std::string& path, std::uint32_t mask) {
    int wd = ::inotify_add_watch(sd_.native_handle(), path.c_str(), mask);
    if (wd < 0) return Unexpected(IoError::from_errno(errno));
    return wd;
}

asio::awaitable<InotifyStream::Batch> InotifyStream::next() {
    Batch b;
    // redirect_error stores a failure in b.error instead of throwing it out of the coroutine.
    std::size_t n = co_await sd_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, b.error));
    if (b.error) {
        // End of file is reported as ended with a cleared error, while any other error is returned
        // as is with no events.
        if (b.error == asio::error::eof) {
            b.error = {};
            b.ended = true;
        }
        co_return b;
    }
    // A zero-byte read is also treated as the end of the stream.
    if (n == 0) {
        b.ended = true;
        co_return b;
    }
    b.events = parse_inotify_events(buf_.data(), n);
    co_return b;
}

}  // namespace korvane::fs_lsm
