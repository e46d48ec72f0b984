/*
 * Turns configured cgroup v2 directory entries into kernel cgroup ids and keeps a BPF map of those
 * ids in step as the directories appear and disappear. resolve_target_cgroups and replace_paths
 * first confirm a unified v2 hierarchy, then resolve each entry through name_to_handle_at. An
 * entry whose directory does not exist yet is kept with no id. diff_and_apply re-resolves every
 * entry and reconciles the map against the tracker's applied list. cgroup_watcher_task watches the
 * parent directories of the tracked paths with inotify; on an event naming a tracked basename it
 * runs diff_and_apply under the tracker lock, then the map lock, and tags member processes.
 */
#include "backend/fs_lsm/cgroup_track.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/inotify.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvane::fs_lsm {

using namespace asio::experimental::awaitable_operators;

namespace {

CgroupTrackError not_v2(std::string diagnosis) {
    CgroupTrackError e;
    e.kind = CgroupTrackError::Kind::NotUnifiedV2;
    e.text = std::move(diagnosis);
    return e;
}

// Keeps the path in text and the errno as an IoError, so is_not_found can later read the code back
// from io.
CgroupTrackError io_err(CgroupTrackError::Kind k, std::string path, int err) {
    CgroupTrackError e;
    e.kind = k;
    e.text = std::move(path);
    e.io = IoError::from_errno(err);
    return e;
}

// Only ENOENT from name_to_handle_at counts as not found. resolve_all and diff_and_apply treat it
// as "no id yet" rather than as a failure.
bool is_not_found(const CgroupTrackError& e) {
    return e.kind == CgroupTrackError::Kind::NameToHandleAt && e.io.code == ENOENT;
}

// Renders an optional id for logs: 42 gives "Some(42)", an empty optional gives "None".
std::string fmt_opt_id(std::optional<std::uint64_t> id) { return id ? fmt::format("Some({})", *id) : "None"; }

// Resolves every entry; not-found entries get no id. Any other error ends it.
Expected<std::vector<TrackedCgroup>, CgroupTrackError> resolve_all(std::span<const std::string> configured,
                                                                    const CgroupEnv& env, spdlog::logger* log) {
    // Entries keep the order of the configured list, including any duplicates.
    std::vector<TrackedCgroup> out;
    for (const auto& entry : configured) {
        TrackedCgroup t;
        t.configured = entry;
        t.path = cgroup_path_for(env, entry);
        auto id = cgroup_id_for_path(t.path);
        if (id) {
            if (log) log->info("fs_lsm: resolved cgroup {} → id {}", t.path, *id);
            t.id = *id;
        } else if (is_not_found(id.error())) {
            if (log) log->warn("fs_lsm: cgroup {} does not exist yet — will resolve when systemd creates it", t.path);
        } else {
            // The first other error returns at once, and the entries resolved so far are dropped.
            return Unexpected(id.error());
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

std::string cgroup_path_for(const CgroupEnv& env, const std::string& configured) {
    return (env.root / configured).string();
}

// Runs three checks in order and returns the first failure. The filesystem at root must report the
// cgroup2 magic, root must contain cgroup.controllers, and /proc/self/cgroup must have at least
// one line, with every non-blank line starting with "0::".
Expected<void, CgroupTrackError> check_cgroup_v2(const CgroupEnv& env) {
    struct statfs sfs {};
    if (::statfs(env.root.c_str(), &sfs) != 0) {
        CgroupTrackError e;
        e.kind = CgroupTrackError::Kind::StatfsFailed;
        e.io = IoError::from_errno(errno);
        return Unexpected(e);
    }
    // Going through uint32 keeps only the low 32 bits of f_type, so the signedness or width of the
    // field's type cannot affect the comparison with the 32-bit magic.
    auto ftype = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sfs.f_type));
    if (ftype != CGROUP2_SUPER_MAGIC_VALUE)
        return Unexpected(not_v2(fmt::format("{} f_type = 0x{:x}, expected CGROUP2_SUPER_MAGIC (0x{:x})",
                                             env.root.string(), ftype, CGROUP2_SUPER_MAGIC_VALUE)));
    auto sentinel = env.root / "cgroup.controllers";
    struct stat st {};
    if (::stat(sentinel.c_str(), &st) != 0)
        return Unexpected(
            not_v2(fmt::format("{} does not exist (cgroup v2 sentinel file missing)", sentinel.string())));
    auto read = env.host.read_proc("self/cgroup");
    if (!read) {
        CgroupTrackError e;
        e.kind = CgroupTrackError::Kind::ProcSelfCgroupUnreadable;
        e.io = IoError::from_errno(read.error());
        return Unexpected(e);
    }
    const std::string& text = *read;
    bool unified = false;
    std::size_t pos = 0;
    // Splits the text on '\n' by hand. A last line with no trailing newline is still read, because
    // pos jumps to the end.
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line = trim_ascii_space(
            std::string_view(text).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line.empty()) continue;
        // Example: "0::/system.slice/x.service" sets unified. A v1 line such as "12:memory:/"
        // fails at once. A hybrid host lists both kinds of line, so it fails too.
        if (line.starts_with("0::")) {
            unified = true;
            continue;
        }
        return Unexpected(not_v2(fmt::format(
            "/proc/self/cgroup contains a non-v2 line: {} (host is in cgroup v1 or hybrid mode)", debug_quote(line))));
    }
    // Reached when the file is empty or holds only blank lines.
    if (!unified) return Unexpected(not_v2("/proc/self/cgroup has no `0::` v2 unified line"));
    log::get("backend::fs_lsm::cgroup_track")->debug("fs_lsm: cgroup v2 unified hierarchy detected");
    return {};
}

// name_to_handle_at fills a file handle of up to 16 bytes. The first 8 bytes, copied in host byte
// order, are taken as the id; the header ties this id to bpf_get_current_cgroup_id().
Expected<std::uint64_t, CgroupTrackError> cgroup_id_for_path(const std::string& path) {
    // c_str() would stop at an embedded NUL and resolve a shorter, different path, so such paths
    // are rejected first.
    if (path.find('\0') != std::string::npos) {
        CgroupTrackError e;
        e.kind = CgroupTrackError::Kind::PathHasNul;
        e.text = path;
        return Unexpected(e);
    }
    // The 16-byte array follows file_handle's flexible f_handle member and gives the kernel room
    // to write the handle payload.
    struct {
        struct file_handle fh;
        unsigned char data[16];
    } h{};
    // On input, handle_bytes is the space available; on return, it is the number of bytes the
    // kernel wrote.
    h.fh.handle_bytes = 16;
    h.fh.handle_type = 0;
    int mount_id = 0;
    if (::name_to_handle_at(AT_FDCWD, path.c_str(), &h.fh, &mount_id, 0) != 0)
        return Unexpected(io_err(CgroupTrackError::Kind::NameToHandleAt, path, errno));
    // With fewer than 8 bytes the id would be read partly from zero padding, so the call refuses.
    if (h.fh.handle_bytes < 8) {
        CgroupTrackError e;
        e.kind = CgroupTrackError::Kind::ShortHandle;
        e.text = path;
        e.handle_len = h.fh.handle_bytes;
        return Unexpected(e);
    }
    std::uint64_t id = 0;
    std::memcpy(&id, h.fh.f_handle, 8);
    return id;
}

// With an empty list the v2 check is skipped, so hosts without cgroup v2 still start when no
// cgroups are configured.
Expected<CgroupTracker, CgroupTrackError> resolve_target_cgroups(std::span<const std::string> configured,
                                                                 const CgroupEnv& env) {
    CgroupTracker t;
    t.env = env;
    if (configured.empty()) return t;
    if (auto r = check_cgroup_v2(env); !r) return Unexpected(r.error());
    auto log = log::get("backend::fs_lsm::cgroup_track");
    auto list = resolve_all(configured, env, log.get());
    if (!list) return Unexpected(list.error());
    t.cgroups = std::move(*list);
    return t;
}

// An empty list clears cgroups but leaves applied alone, so the next diff_and_apply sees no ids in
// force and removes every applied id from the map.
Expected<void, CgroupTrackError> replace_paths(CgroupTracker& tracker, std::span<const std::string> configured) {
    if (configured.empty()) {
        tracker.cgroups.clear();
        return {};
    }
    if (auto r = check_cgroup_v2(tracker.env); !r) return Unexpected(r.error());
    // No logger is passed: re-resolution on reload logs nothing per entry.
    auto list = resolve_all(configured, tracker.env, nullptr);
    if (!list) return Unexpected(list.error());
    tracker.cgroups = std::move(*list);
    return {};
}

// Runs in three phases. It re-resolves each entry's id, removes applied ids that are no longer in
// force, then inserts the new ones. Example: applied {5,7} with resolved ids {7,9} removes 5,
// keeps 7 and inserts 9, leaving applied {7,9}.
Expected<std::vector<std::uint64_t>, std::string> diff_and_apply(CgroupTracker& tracker, const bpf::MapHandle& map) {
    auto log = log::get("backend::fs_lsm::cgroup_track::bpf_apply");
    for (auto& c : tracker.cgroups) {
        auto id = cgroup_id_for_path(c.path);
        if (!id) {
            if (is_not_found(id.error())) {
                if (c.id) log->info("fs_lsm: cgroup {} disappeared (was id {})", c.path, fmt_opt_id(c.id));
                c.id.reset();
            } else {
                log->warn("fs_lsm: failed to re-resolve cgroup {}: {}", c.path, fmt_cgroup_error(id.error()));
            }
            continue;
        }
        // An empty optional compares unequal to any value, so a cgroup that has just appeared
        // takes this branch.
        if (c.id != *id) {
            log->info("fs_lsm: cgroup {} resolved to id {} (was {})", c.path, *id, fmt_opt_id(c.id));
            c.id = *id;
        }
    }
    // after can hold the same id twice if two entries resolve alike. The check against applied in
    // the insert loop stops a second insert.
    std::vector<std::uint64_t> after;
    for (const auto& c : tracker.cgroups)
        if (c.id) after.push_back(*c.id);
    auto contains = [](const std::vector<std::uint64_t>& v, std::uint64_t x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    bool delete_failed = false;
    std::vector<std::uint64_t> still;
    // Ids still in force stay. The rest are removed from the map; only the ones whose removal
    // failed remain in the new applied list.
    for (auto id : tracker.applied) {
        if (contains(after, id)) {
            still.push_back(id);
            continue;
        }
        // A failed delete keeps the id listed, so the next call tries again.
        if (auto r = map.remove(id); !r) {
            still.push_back(id);
            delete_failed = true;
        }
    }
    tracker.applied = std::move(still);
    for (auto id : after) {
        if (contains(tracker.applied, id)) continue;
        std::uint8_t one = 1;
        // The first failed insert sets dirty and returns. Ids inserted before it are already in
        // applied; the rest are absent and are retried by the next call.
        if (auto r = map.update(id, one); !r) {
            tracker.dirty = true;
            return Unexpected(r.error());
        }
        tracker.applied.push_back(id);
    }
    // Once every insert has succeeded, dirty reflects only failed deletes.
    tracker.dirty = delete_failed;
    return after;
}

// Keeps first-seen order and drops repeated paths with a linear scan. Entries without an id are
// left out.
std::vector<std::string> present_cgroup_paths(const CgroupTracker& tracker) {
    std::vector<std::string> out;
    for (const auto& c : tracker.cgroups)
        if (c.id && std::find(out.begin(), out.end(), c.path) == out.end()) out.push_back(c.path);
    return out;
}

void tag_target_cgroup_members(const SharedCgroups& cg) {
    if (!cg.members) return;
    auto log = log::get("backend::fs_lsm::backend");
    // *r is the number of processes tagged; zero logs nothing.
    auto r = tag_cgroup_members(*cg.members, present_cgroup_paths(cg.tracker));
    if (!r)
        log->warn("fs_lsm: tagging the processes of target cgroups failed: {}", r.error());
    else if (*r)
        log->info("fs_lsm: tagged {} process(es) found in target cgroups", *r);
}

// Each pass of the outer loop snapshots the tracked paths, waits idle while there are none,
// creates the inotify stream once and adds watches for new parent directories. The inner loop then
// waits for stop, an event batch or a list change; a list change returns to the snapshot.
asio::awaitable<void> cgroup_watcher_task(std::shared_ptr<SharedCgroups> cg, StopSignal stop) {
    auto log = log::get("backend::fs_lsm::backend");
    std::optional<InotifyStream> stream;
    bool stream_failed = false;
    // Lives across relists. A parent that is no longer tracked stays watched, and events from it
    // are filtered out by basename.
    std::set<std::string> watched;
    for (;;) {
        std::set<std::string> parents;
        std::set<std::string> basenames;
        {
            // The lock is held only while copying the paths, never across an await.
            std::lock_guard lk(cg->tracker_mu);
            for (const auto& c : cg->tracker.cgroups) {
                std::filesystem::path p(c.path);
                parents.insert(p.parent_path().string());
                basenames.insert(p.filename().string());
            }
        }
        if (parents.empty() || stream_failed) {
            if (parents.empty())
                log->debug("fs_lsm: cgroup watcher has nothing to watch — waiting for a reload that adds cgroups");
            // The variant index follows operand order: 0 is stop, 1 is a list change.
            auto r = co_await (stop.wait() || cg->list_changed.notified());
            if (r.index() == 0) co_return;
            continue;
        }
        if (!stream) {
            auto fd = InotifyStream::create_fd();
            if (!fd) {
                log->warn(
                    "fs_lsm: cgroup watcher inotify init failed: {} — cgroup restart re-resolution disabled, "
                    "enforcement still active for cgroups that don't restart",
                    fd.error().display());
                stream_failed = true;
                co_await stop.wait();
                co_return;
            }
            // The stream is created lazily, on the first pass that has something to watch.
            stream.emplace(co_await asio::this_coro::executor, *fd);
        }
        // A unit's cgroup directory being created, removed or renamed inside its parent slice is
        // reported as one of these events. IN_ONLYDIR makes the watch fail on anything that is not
        // a directory.
        constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
        for (const auto& dir : parents) {
            // Only a successful add is recorded, so a parent that failed is tried again on the
            // next relist.
            if (watched.count(dir)) continue;
            auto wd = stream->add_watch(dir, mask);
            if (wd) {
                watched.insert(dir);
                log->debug("fs_lsm: cgroup watcher watching {}", dir);
            } else {
                log->warn(
                    "fs_lsm: cgroup watcher cannot add inotify watch on {}: {} — restarts of units in that slice will "
                    "NOT auto-refresh",
                    dir, wd.error().display());
            }
        }
        log->debug("fs_lsm: cgroup watcher entering main loop ({} parent slices, {} basenames)", parents.size(),
                   basenames.size());
        bool relist = false;
        while (!relist) {
            // Indexes: 0 is stop, 1 is an inotify batch, 2 is a list change.
            auto r = co_await (stop.wait() || stream->next() || cg->list_changed.notified());
            if (r.index() == 0) {
                if (stop.shutdown_seen()) log->debug("fs_lsm: cgroup watcher exiting on shutdown");
                co_return;
            }
            if (r.index() == 2) {
                relist = true;
                break;
            }
            auto batch = std::get<1>(std::move(r));
            if (batch.ended) {
                log->debug("fs_lsm: cgroup watcher event stream ended");
                co_return;
            }
            // A read error is logged and the wait resumes, keeping the stream.
            if (batch.error) {
                log->warn("fs_lsm: cgroup watcher inotify read error: {}",
                          IoError::from_errno(batch.error.value()).display());
                continue;
            }
            for (const auto& e : batch.events) {
                // Matching is by name only. A directory with a tracked basename under any watched
                // parent triggers a full re-resolution.
                if (!e.name || !basenames.count(*e.name)) continue;
                log->debug("fs_lsm: cgroup watcher event {} for {} — re-resolving", fmt_inotify_mask(e.mask),
                           debug_quote(*e.name));
                // The tracker lock is taken before the map lock, the order SharedCgroups requires.
                // The map lock is released before tagging, while the tracker lock is still held.
                std::lock_guard tl(cg->tracker_mu);
                {
                    std::lock_guard ml(cg->map_mu);
                    auto ids = diff_and_apply(cg->tracker, cg->map);
                    if (ids)
                        log->debug("fs_lsm: cgroup watcher re-resolved — {} active id(s)", ids->size());
                    else
                        log->warn("fs_lsm: cgroup watcher diff_and_apply failed: {}", ids.error());
                }
                // A cgroup that appeared may hold processes already.
                tag_target_cgroup_members(*cg);
            }
        }
    }
}

}  // namespace korvane::fs_lsm
