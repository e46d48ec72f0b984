/*
 * Copies kernel counters into the shared state and publishes them as a JSON file.
 * kernel_counter_refresh_task stores the per-CPU sums into FsLsmShared once a second.
 * stats_dumper_task reads FsLsmShared through take_stats_snapshot and serialize_stats, then writes
 * the file through write_stats_file once a second and whenever stats_notify fires.
 * create_stats_parent is meant to run before the dumper so that the target directory exists.
 */
#include "backend/fs_lsm/stats_dump.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/unique_fd.hpp"
#include "backend/fs_lsm/io_error.hpp"
#include "util/log.hpp"

namespace korvane::fs_lsm {

using namespace asio::experimental::awaitable_operators;

namespace {

// Builds the decimal digits of a 128-bit value by prepending each least significant digit. For
// example, 120 becomes "0", then "20", then "120".
std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

// The result holds two hex characters per byte actually obtained, at most 16 bytes. A getrandom
// error other than EINTR stops the loop early, so the string can come out shorter or empty.
std::string random_hex(std::size_t bytes) {
    std::string out;
    std::uint8_t buf[16];
    if (bytes > sizeof buf) bytes = sizeof buf;
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(buf + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < got; ++i) out += fmt::format("{:02x}", buf[i]);
    return out;
}

}  // namespace

unsigned __int128 unix_ns_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Clock values before the epoch are clamped to 0 instead of wrapping to a huge unsigned value.
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// Copies only the six counters FsLsmStats holds; deny_events and truncated_events are not
// included.
FsLsmStats take_stats_snapshot(const FsLsmShared& s) {
    FsLsmStats out;
    out.opens = s.opens.load();
    out.denies = s.denies.load();
    out.tail_dirty = s.tail_dirty.load();
    out.rule_reloads = s.rule_reloads.load();
    out.inode_refreshes = s.inode_refreshes.load();
    out.throttle_drops = s.throttle_drops.load();
    out.active_trie = s.active_trie.load() ? 1 : 0;
    out.timestamp_unix_ns = unix_ns_now();
    return out;
}

std::string serialize_stats(const FsLsmStats& s) {
    return fmt::format(
        "{{\"opens\":{},\"denies\":{},\"tail_dirty\":{},\"rule_reloads\":{},\"inode_refreshes\":{},"
        "\"throttle_drops\":{},\"active_trie\":{},\"timestamp_unix_ns\":{}}}",
        s.opens, s.denies, s.tail_dirty, s.rule_reloads, s.inode_refreshes, s.throttle_drops,
        static_cast<unsigned>(s.active_trie), u128_text(s.timestamp_unix_ns));
}

void write_stats_file(const FsLsmStats& s, const std::filesystem::path& path) {
    auto log = log::get("backend::fs_lsm::stats_dump");
    std::string json = serialize_stats(s);
    // A path with no filename (one ending in a slash) uses the default name inside that directory.
    std::string name = path.has_filename() ? path.filename().string() : std::string("fs_lsm_stats.json");
    std::filesystem::path dir = path.has_filename() ? path.parent_path() : path;

    // A fresh name that nobody can have prepared: a file or link planted at a
    // predictable name in a shared directory is never written through.
    UniqueFd fd;
    std::filesystem::path tmp;
    int err = 0;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        // For /run/korvane/fs_lsm_stats.json this gives /run/korvane/.fs_lsm_stats.json.<16 hex
        // digits>.tmp, in the same directory as the target.
        tmp = dir / fmt::format(".{}.{}.tmp", name, random_hex(8));
        int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f >= 0) {
            fd = UniqueFd(f);
        } else {
            err = errno;
            // Only a name collision is worth retrying. Any other errno stops the loop and is
            // reported.
            if (err != EEXIST) break;
        }
    }
    if (!fd.valid()) {
        log->warn("fs_lsm: stats temp write to {} failed: {}", tmp.string(), IoError::from_errno(err).display());
        return;
    }
    auto fail_write = [&](int e) {
        log->warn("fs_lsm: stats temp write to {} failed: {}", tmp.string(), IoError::from_errno(e).display());
        fd.reset();
        ::unlink(tmp.c_str());
    };
    // The mode passed to open is reduced by the umask; fchmod sets exactly 0644.
    if (::fchmod(fd.get(), 0644) != 0) return fail_write(errno);
    std::size_t off = 0;
    while (off < json.size()) {
        ssize_t n = ::write(fd.get(), json.data() + off, json.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_write(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    // release hands the descriptor to close so that fail_write's reset cannot close it a second
    // time. A close failure can report a write that did not complete.
    if (::close(fd.release()) != 0) return fail_write(errno);
    // Because rename replaces the target in one step, a reader sees either the previous file or
    // the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        log->warn("fs_lsm: stats rename {} → {} failed: {}", tmp.string(), path.string(),
                  IoError::from_errno(e).display());
        ::unlink(tmp.c_str());
    }
}

Expected<void, std::string> create_stats_parent(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    // A bare filename has no parent to create.
    if (parent.empty()) return {};
    std::filesystem::path cur;
    for (const auto& part : parent) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0755) == 0) continue;
        int e = errno;
        if (e == EEXIST) {
            struct stat st {};
            // An existing entry is accepted only when stat, which follows links, finds a
            // directory. Anything else reports ENOTDIR.
            if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return Unexpected(IoError::from_errno(ENOTDIR).display());
        }
        return Unexpected(IoError::from_errno(e).display());
    }
    return {};
}

void refresh_kernel_counters(FsLsmShared& shared, const KernelCounterMaps& maps) {
    if (auto v = maps.opens.sum_percpu_u64(0)) shared.opens.store(*v);
    if (auto v = maps.denies.sum_percpu_u64(0)) shared.denies.store(*v);
    // A non-zero tail_dirty sum is logged as an error on every refresh and is still stored.
    if (auto v = maps.tail_dirty.sum_percpu_u64(0)) {
        if (*v != 0)
            log::get("backend::fs_lsm::backend")
                ->error(
                    "fs_lsm: tail_dirty_counter is {} (expected 0) — bpf_d_path tail-zero loop is broken (see "
                    "feedback_bpf_d_path_stale_tail.md). Enforcement is still active but exact-map lookups will "
                    "silently miss against zero-padded keys.",
                    *v);
        shared.tail_dirty.store(*v);
    }
    if (auto v = maps.throttle_drops.sum_percpu_u64(0)) shared.throttle_drops.store(*v);
}

asio::awaitable<void> kernel_counter_refresh_task(std::shared_ptr<FsLsmShared> shared, KernelCounterMaps maps,
                                                  StopSignal stop) {
    auto log = log::get("backend::fs_lsm::backend");
    log->debug("fs_lsm: perf_reader task started");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The timer first expires at the current time, so the first refresh happens right away.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto r = co_await (stop.wait() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
            // A final refresh on stop lets the last values still reach the shared counters.
            refresh_kernel_counters(*shared, maps);
            if (stop.shutdown_seen()) log->debug("fs_lsm: perf_reader exiting on shutdown");
            co_return;
        }
        refresh_kernel_counters(*shared, maps);
        next += std::chrono::seconds(1);
    }
}

asio::awaitable<void> stats_dumper_task(std::filesystem::path path, std::shared_ptr<FsLsmShared> sources,
                                        std::shared_ptr<ReloadNotify> stats_notify, StopSignal stop) {
    auto log = log::get("backend::fs_lsm::stats_dump");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    log->debug("fs_lsm: stats dumper started, writing to {}", path.string());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        // Index 0 is stop, 1 is the one-second timer, and 2 is a reload notification.
        auto r = co_await (stop.wait() || timer.async_wait(asio::use_awaitable) || stats_notify->notified());
        if (r.index() == 0) {
            if (stop.shutdown_seen()) log->debug("fs_lsm: stats dumper exiting on shutdown");
            co_return;
        }
        // A notification writes at once without moving the schedule. A timer tick advances it by
        // one second, and if the tick was late it restarts from now instead of firing a burst of
        // catch-up writes.
        if (r.index() == 1) {
            next += std::chrono::seconds(1);
            auto now = std::chrono::steady_clock::now();
            if (next < now) next = now + std::chrono::seconds(1);
        }
        write_stats_file(take_stats_snapshot(*sources), path);
    }
}

}  // namespace korvane::fs_lsm
