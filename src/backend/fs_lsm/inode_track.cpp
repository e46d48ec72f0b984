/*
 * Resolves each configured target binary to the (device, inode) key stored in target_inodes and
 * keeps that key current when the file is replaced. open_target_binaries canonicalizes each path
 * and opens one O_PATH descriptor per distinct parent directory. It pairs the stat inode with the
 * device taken from mountinfo through the statx mount id, and indexes binaries by basename.
 * inode_watcher_task watches those parents with inotify. For an event naming a target basename, or
 * for every binary on queue overflow, it calls refresh_binary, which restats through the parent
 * descriptor and swaps the key. The backend and the watcher share the record through LockedTargets
 * and the map through LockedMap, each guarded by its own mutex.
 */
#include "backend/fs_lsm/inode_track.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/inotify.hpp"
#include "util/number.hpp"
#include "util/log.hpp"

namespace korvane::fs_lsm {

using namespace asio::experimental::awaitable_operators;

namespace {

// realpath resolves symlinks, "." and ".." into an absolute path written into a PATH_MAX buffer;
// any failure returns its errno.
Expected<std::string, IoError> canonicalize(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return Unexpected(IoError::from_errno(errno));
    return std::string(buf);
}

}  // namespace

// Parents keep first-seen order; a linear find is enough to drop repeats.
std::vector<std::string> TargetBinaries::watch_dirs() const {
    std::vector<std::string> out;
    for (const auto& b : binaries)
        if (std::find(out.begin(), out.end(), b.parent) == out.end()) out.push_back(b.parent);
    return out;
}

// Only the first three whitespace-separated fields are split: mount id, parent id and major:minor.
// Example: mnt_id 36 and the line "36 35 8:1 / / ..." give (8 << 20) | 1 = 8388609.
Expected<std::uint64_t, IoError> mountinfo_dev_for_mount_id(std::string_view text, std::uint64_t mnt_id) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        // A trailing CR is dropped so the last field parses.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> f;
        std::size_t i = 0;
        while (i < line.size() && f.size() < 3) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t s = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > s) f.push_back(line.substr(s, i - s));
        }
        // Lines that are short, have another id or hold an unparsable device are skipped, not
        // treated as errors; only running out of lines fails.
        if (f.size() < 3) continue;
        auto id = parse_unsigned(f[0]);
        if (!id || *id != mnt_id) continue;
        auto colon = f[2].find(':');
        if (colon == std::string_view::npos) continue;
        auto major = parse_unsigned(f[2].substr(0, colon));
        auto minor = parse_unsigned(f[2].substr(colon + 1));
        if (!major || !minor) continue;
        // The minor number is masked to its low 20 bits before it is combined with the major
        // number.
        return (*major << 20) | (*minor & 0xFFFFF);
    }
    return Unexpected(IoError::custom("no matching mount entry found"));
}

// The path is canonicalized first, so statx reports the mount holding the resolved file rather
// than one holding a symlink.
Expected<std::uint64_t, IoError> kernel_dev_for_path(const std::string& path, const HostPaths& host) {
    auto canon = canonicalize(path);
    if (!canon) return Unexpected(canon.error());
    struct statx stx {};
    if (::statx(AT_FDCWD, canon->c_str(), 0, STATX_MNT_ID, &stx) != 0) return Unexpected(IoError::from_errno(errno));
    // A kernel may leave the mount id out of its reply, and the mask check turns that into an
    // error instead of matching id 0.
    if (!(stx.stx_mask & STATX_MNT_ID)) return Unexpected(IoError::custom("statx did not report a mount id"));
    auto text = host.read_proc("self/mountinfo");
    if (!text) return Unexpected(IoError::from_errno(text.error()));
    return mountinfo_dev_for_mount_id(*text, stx.stx_mnt_id);
}

Expected<TargetBinaries, InodeTrackError> open_target_binaries(std::span<const std::string> paths,
                                                               const HostPaths& host) {
    auto log = log::get("backend::fs_lsm::inode_track");
    TargetBinaries out;
    // parents maps each parent path to its slot in dir_fds, so binaries sharing a directory share
    // one descriptor.
    std::unordered_map<std::string, std::size_t> parents;
    for (const auto& configured : paths) {
        auto canon = canonicalize(configured);
        if (!canon) return Unexpected(InodeTrackError{InodeTrackError::Kind::Canonicalize, configured, canon.error()});
        std::filesystem::path p(*canon);
        // The root and paths with no parent or no usable file name are rejected, because the
        // watcher needs a directory to watch and a name to match.
        if (*canon == "/" || !p.has_parent_path())
            return Unexpected(InodeTrackError{InodeTrackError::Kind::NoParent, *canon, {}});
        std::string basename = p.filename().string();
        if (basename.empty() || basename == "." || basename == "..")
            return Unexpected(InodeTrackError{InodeTrackError::Kind::NoBasename, *canon, {}});
        std::string parent = p.parent_path().string();

        std::size_t dir_index;
        if (auto it = parents.find(parent); it != parents.end()) {
            dir_index = it->second;
        } else {
            // The O_PATH descriptor refers to the directory itself, and later restats look the
            // basename up through it instead of through the parent path.
            int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return Unexpected(
                    InodeTrackError{InodeTrackError::Kind::OpenParent, parent, IoError::from_errno(errno)});
            log->debug("fs_lsm: opened O_PATH dirfd for {}", parent);
            out.dir_fds.emplace_back(fd);
            dir_index = out.dir_fds.size() - 1;
            parents.emplace(parent, dir_index);
        }

        // The inode comes from stat, but the device comes from mountinfo instead of st_dev, which
        // can differ on btrfs subvolumes.
        struct stat st {};
        if (::stat(canon->c_str(), &st) != 0)
            return Unexpected(InodeTrackError{InodeTrackError::Kind::Stat, *canon, IoError::from_errno(errno)});
        auto dev = kernel_dev_for_path(*canon, host);
        if (!dev) return Unexpected(InodeTrackError{InodeTrackError::Kind::Stat, *canon, dev.error()});

        TargetBinary b;
        b.canonical_path = *canon;
        b.parent = parent;
        b.basename = basename;
        b.key = InodeKey{*dev, static_cast<std::uint64_t>(st.st_ino)};
        b.dir_index = dir_index;
        // The index stored under the basename is the binary's position before push_back, i.e. its
        // final slot in binaries.
        out.by_basename[basename].push_back(out.binaries.size());
        out.binaries.push_back(std::move(b));
    }
    return out;
}

Expected<std::uint64_t, IoError> restat_target_binary(const TargetBinaries& t, std::size_t index) {
    const auto& b = t.binaries[index];
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW, a symlink placed under the binary's name yields the link's own
    // inode.
    if (::fstatat(t.dir_fds[b.dir_index].get(), b.basename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_ino);
}

namespace {

// The two mutexes are never held together: targets is released before inodes is locked and taken
// again afterwards. The device is reused from the old key, and only the inode changes.
void refresh_binary(std::size_t idx, LockedTargets& targets, LockedMap& inodes, FsLsmShared& shared,
                    spdlog::logger& log) {
    std::uint64_t new_ino;
    InodeKey old_key;
    std::string path;
    {
        std::lock_guard lk(targets.mu);
        auto r = restat_target_binary(targets.targets, idx);
        // A failed restat, such as a file removed between events, leaves both the map and the
        // record on the old key; a later event for the name retries.
        if (!r) {
            log.debug(
                "fs_lsm: fstatat for binary idx {} failed: {} (file may have been deleted; will be retried on next "
                "event)",
                idx, r.error().display());
            return;
        }
        new_ino = *r;
        old_key = targets.targets.binaries[idx].key;
        path = targets.targets.binaries[idx].canonical_path;
    }
    // An unchanged inode, such as after an in-place write, leaves both the map and the counter
    // untouched.
    if (new_ino == old_key.ino) return;
    InodeKey new_key{old_key.dev, new_ino};
    log.info("fs_lsm: inode refresh for {}: ({}, {}) → ({}, {})", path, old_key.dev, old_key.ino, new_key.dev,
             new_key.ino);
    {
        std::lock_guard lk(inodes.mu);
        // The new key goes in first: there is no instant in which neither the
        // old nor the new program file is a target.
        std::uint8_t one = 1;
        // If the insert fails, it returns before removing the old key or updating the record, so
        // the old key stays both tagged and recorded.
        if (auto r = inodes.map.update(new_key, one); !r) {
            log.warn("fs_lsm: inserting new InodeKey ({}, {}) failed: {} — TARGET inode is now untagged for this binary",
                     new_key.dev, new_key.ino, r.error());
            return;
        }
        // A failed removal is only logged; the record still moves to the new key, so the old key
        // may linger in the map.
        if (auto r = inodes.map.remove(old_key); !r)
            log.debug("fs_lsm: removing old InodeKey ({}, {}) failed: {}", old_key.dev, old_key.ino, r.error());
    }
    {
        std::lock_guard lk(targets.mu);
        // The record is changed only after the new key is in the map, so the next refresh compares
        // against a key the map holds.
        targets.targets.binaries[idx].key = new_key;
    }
    shared.inode_refreshes.fetch_add(1);
}

}  // namespace

asio::awaitable<void> inode_watcher_task(std::vector<std::string> watch_dirs, StopSignal stop,
                                         std::shared_ptr<LockedTargets> targets,
                                         std::shared_ptr<LockedMap> target_inodes,
                                         std::shared_ptr<FsLsmShared> shared) {
    // Without an inotify descriptor the task still waits for stop, so it ends like the other
    // children when aborted or at shutdown.
    auto log = log::get("backend::fs_lsm::backend");
    auto fd = InotifyStream::create_fd();
    if (!fd) {
        log->warn(
            "fs_lsm: inotify init failed: {} — inode refresh disabled, enforcement still active but won't pick up "
            "package upgrades until restart",
            fd.error().display());
        co_await stop.wait();
        co_return;
    }
    InotifyStream stream(co_await asio::this_coro::executor, *fd);
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    for (const auto& dir : watch_dirs) {
        // A failed watch disables refresh for that directory only; the other directories are still
        // watched.
        auto wd = stream.add_watch(dir, mask);
        if (wd)
            log->debug("fs_lsm: inotify watching {}", dir);
        else
            log->warn("fs_lsm: cannot add inotify watch on {}: {} — inode refresh disabled for that directory", dir,
                      wd.error().display());
    }
    log->debug("fs_lsm: inotify task entering main loop");
    for (;;) {
        // Index 0 is the stop signal and index 1 an inotify batch.
        auto ev = co_await (stop.wait() || stream.next());
        if (ev.index() == 0) {
            if (stop.shutdown_seen()) log->debug("fs_lsm: inotify task exiting on shutdown");
            co_return;
        }
        auto batch = std::get<1>(std::move(ev));
        if (batch.ended) {
            log->debug("fs_lsm: inotify event stream ended");
            co_return;
        }
        // A read error is logged and reading resumes; it does not end the task.
        if (batch.error) {
            log->warn("fs_lsm: inotify read error: {}", IoError::from_errno(batch.error.value()).display());
            continue;
        }
        for (const auto& e : batch.events) {
            if (e.mask & IN_Q_OVERFLOW) {
                // Events were lost, a replacement of a binary among them
                // perhaps: every binary is checked again.
                std::size_t count;
                {
                    std::lock_guard lk(targets->mu);
                    // The count is read under the lock, which is then released before refreshing,
                    // because refresh_binary takes the same non-recursive mutex itself.
                    count = targets->targets.binaries.size();
                }
                log->warn("fs_lsm: inotify queue overflowed — re-checking all {} target binaries", count);
                for (std::size_t idx = 0; idx < count; ++idx)
                    refresh_binary(idx, *targets, *target_inodes, *shared, *log);
                continue;
            }
            // Once a watched directory is gone or moved, its watch is not re-added; events in
            // other watched directories are still handled.
            if (e.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) {
                log->warn(
                    "fs_lsm: inotify watched directory was deleted/moved (mask={}) — inode refresh paused until next "
                    "agent restart. Enforcement is still active.",
                    fmt_inotify_mask(e.mask));
                continue;
            }
            // Events without a name concern the watched directory itself and match no basename.
            if (!e.name) continue;
            std::vector<std::size_t> indices;
            {
                std::lock_guard lk(targets->mu);
                auto it = targets->targets.by_basename.find(*e.name);
                // The index list is copied out so the lock is released before refresh_binary takes
                // it again.
                if (it != targets->targets.by_basename.end()) indices = it->second;
            }
            for (auto idx : indices) refresh_binary(idx, *targets, *target_inodes, *shared, *log);
        }
    }
}

}  // namespace korvane::fs_lsm
