/*
 * Runs the file-access-control backend from load to teardown. start_inner checks the host, loads
 * the kernel object and fills its maps in order: target inodes, the tick length, target cgroups,
 * argument patterns, then the initial policy. It then attaches the programs in FS_ATTACH_ORDER,
 * tagging already-running targets just before the first refusing one. After that it spawns the
 * child tasks and the per-CPU event readers, and waits for shutdown. Every child is wrapped by
 * spawn_child, so it holds its own reference to the loaded object. stop joins the tasks, stops the
 * readers, then drops the object, unpinning the task tags only after a start that reached serving.
 */
#include "backend/fs_lsm/fs_lsm_backend.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/argv_pattern.hpp"
#include "backend/fs_lsm/cgroup_members.hpp"
#include "backend/fs_lsm/fs_event_reader.hpp"
#include "backend/fs_lsm/inode_track.hpp"
#include "backend/fs_lsm/proc_scan.hpp"
#include "backend/fs_lsm/proc_tag.hpp"
#include "backend/fs_lsm/rule_sync.hpp"
#include "backend/fs_lsm/stats_dump.hpp"
#include "util/log.hpp"

namespace korvane::fs_lsm {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("backend::fs_lsm::backend"); }

// Keeps the loaded object alive while a task that uses its maps runs, so a
// backend dropped without stop never leaves a task on closed descriptors.
asio::awaitable<void> holding(std::shared_ptr<void> keep, asio::awaitable<void> inner) {
    // keep is a coroutine parameter, so it lives in the frame for as long as inner is being
    // awaited, including when the task is aborted mid-await; the reset releases the object as soon
    // as inner completes.
    co_await std::move(inner);
    keep.reset();
}

template <class Make>
TaskHandle spawn_child(const asio::any_io_executor& ex, const std::shared_ptr<ShutdownWatch>& shutdown,
                       std::shared_ptr<void> keep, Make make) {
    // The lambda owns both keep and make; mutable is needed because keep is moved into holding
    // when the lambda is called with the task's StopSignal.
    return TaskHandle::spawn(ex, shutdown, [keep = std::move(keep), make = std::move(make)](StopSignal stop) mutable {
        return holding(std::move(keep), make(stop));
    });
}

}  // namespace

FsLsmBackend::FsLsmBackend(FsLsmConfig fs_lsm, TargetingConfig targeting,
                           std::optional<std::filesystem::path> config_path, std::shared_ptr<KorvaneClient> client,
                           std::shared_ptr<ReloadNotify> reload_notify, FsLsmEnv env)
    : fs_lsm_(std::move(fs_lsm)),
      targeting_(std::move(targeting)),
      config_path_(std::move(config_path)),
      client_(std::move(client)),
      reload_notify_(std::move(reload_notify)),
      env_(std::move(env)) {}

// Unlike stop, this does not wait for the tasks: abort only asks them to end, and the object is
// freed once the last holding frame lets go of its reference.
FsLsmBackend::~FsLsmBackend() {
    // Without stop: ask every task to end; each holds the object until it has.
    for (auto* h : {&inode_watcher_handle_, &cgroup_watcher_handle_, &rule_sync_handle_, &counter_refresh_handle_,
                    &stats_dumper_handle_})
        h->abort();
    // Dropping the readers asks them to end.
}

std::unique_ptr<FsLsmBackend> new_fs_lsm_backend(FsLsmConfig fs_lsm, TargetingConfig targeting,
                                                 std::optional<std::filesystem::path> config_path,
                                                 std::shared_ptr<KorvaneClient> client,
                                                 std::shared_ptr<ReloadNotify> reload_notify) {
    return std::make_unique<FsLsmBackend>(std::move(fs_lsm), std::move(targeting), std::move(config_path),
                                          std::move(client), std::move(reload_notify));
}

std::filesystem::path FsLsmBackend::stats_path() const {
    // With no stats_path in the config, default_stats_path supplies the location.
    return fs_lsm_.stats_path ? std::filesystem::path(*fs_lsm_.stats_path) : std::filesystem::path(default_stats_path());
}

FsLsmCounters FsLsmBackend::counters() const {
    // Each atomic is loaded separately, so the snapshot is not one consistent instant; active_trie
    // is folded to 0 or 1.
    FsLsmCounters c;
    c.opens = shared_->opens.load();
    c.denies = shared_->denies.load();
    c.tail_dirty = shared_->tail_dirty.load();
    c.throttle_drops = shared_->throttle_drops.load();
    c.rule_reloads = shared_->rule_reloads.load();
    c.inode_refreshes = shared_->inode_refreshes.load();
    c.active_trie = shared_->active_trie.load() ? 1 : 0;
    return c;
}

asio::awaitable<backend::BackendResult> FsLsmBackend::start(std::shared_ptr<ShutdownWatch> shutdown) {
    auto r = co_await start_inner(std::move(shutdown));
    // The inner result is converted to the generic backend error. Success is reported only after
    // shutdown, because start_inner waits for it before returning.
    if (!r) co_return Unexpected(backend_error_from_fs_lsm(r.error()));
    co_return backend::BackendResult{};
}

Expected<void, FsLsmError> FsLsmBackend::tag_running_targets(const FsLsmObject& obj, std::uint64_t user_hz,
                                                             std::span<const std::string> cgroup_dirs,
                                                             spdlog::logger& log) {
    auto tags = obj.maps().tagged_tasks;
    // Only tags pinned by an earlier run can have tagged parents whose children were forked while
    // no agent was running; a fresh object has none to extend.
    if (obj.tags_reused()) {
        auto r = tag_descendants_of_tagged(tags, env_.host);
        if (!r) return Unexpected(map_error(r.error()));
        if (*r)
            log.info("fs_lsm: tagged {} process(es) started by tagged ones while no agent was running", *r);
    }
    // Each argv match is written to target_pids as tgid → start_ns. The same predicate compares
    // the TGID's current start time with the scanned one, so tag_running_process can tell whether
    // the PID still names the scanned process.
    auto found = scan_proc_for_argv_targets(targeting_.target_argv_patterns, user_hz, env_.host);
    if (!found) return Unexpected(FsLsmError(found.error()));
    auto pids = obj.maps().target_pids;
    for (const auto& t : *found) {
        if (auto r = pids.update(t.tgid, t.start_ns); !r) return Unexpected(map_error(r.error()));
        auto same = [&] { return proc_start_ns(t.tgid, user_hz, env_.host) == t.start_ns; };
        if (auto r = tag_running_process(tags, t.tgid, same, env_.host); !r) return Unexpected(map_error(r.error()));
    }
    if (!found->empty())
        log.info("fs_lsm: /proc bootstrap scan tagged {} already-running TGID(s) from argv patterns", found->size());

    auto ids = file_ids_of(targeting_.target_binaries);
    std::size_t by_binary = 0;
    // by_binary counts only the processes for which tag_running_process reports a new tag, not
    // every TGID the exe scan returned.
    for (auto tgid : scan_proc_for_exe_targets(ids, env_.host)) {
        auto same = [&] { return exe_is_one_of(tgid, ids, env_.host); };
        auto r = tag_running_process(tags, tgid, same, env_.host);
        if (!r) return Unexpected(map_error(r.error()));
        if (*r) ++by_binary;
    }
    if (by_binary)
        log.info("fs_lsm: /proc bootstrap scan tagged {} already-running process(es) of target binaries", by_binary);

    // The kernel tags a member of a target cgroup only while it is inside:
    // one that leaves before its first open would run free.
    auto by_cgroup = tag_cgroup_members(MemberTagging{tags, user_hz, env_.host}, cgroup_dirs);
    if (!by_cgroup) return Unexpected(map_error(by_cgroup.error()));
    if (*by_cgroup)
        log.info("fs_lsm: cgroup bootstrap scan tagged {} already-running process(es) of target cgroups", *by_cgroup);
    return {};
}

asio::awaitable<Expected<void, FsLsmError>> FsLsmBackend::start_inner(std::shared_ptr<ShutdownWatch> shutdown) {
    auto log = logger();
    auto ex = co_await asio::this_coro::executor;
    // running_ is set before any step that can fail, so a stop after a failed start still goes on
    // to release whatever was set up.
    running_->store(true);
    const auto stats = stats_path();
    log->info("fs_lsm: starting (target_binaries={}, system_baseline={}, stats_path={})",
              targeting_.target_binaries.size(), fs_lsm_.system_baseline, stats.string());

    if (auto r = check_self_protection(targeting_.target_binaries, env_.preflight); !r) co_return Unexpected(r.error());
    if (auto r = check_kernel_support(env_.preflight); !r) co_return Unexpected(r.error());

    // sysconf returns -1 on failure, and 100 is used then. Example: USER_HZ 100 gives
    // nsec_per_tick = 1,000,000,000 / 100 = 10,000,000.
    long hz = ::sysconf(_SC_CLK_TCK);
    std::uint64_t user_hz = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
    std::uint64_t nsec_per_tick = user_hz > 1'000'000'000ULL ? 0 : 1'000'000'000ULL / user_hz;

    // Any object left from an earlier start is dropped and served_ cleared before loading, so a
    // failure below leaves served_ false and the pinned tags kept.
    loaded_object_.reset();
    served_ = false;
    auto loaded = FsLsmObject::load(env_.tags_pin);
    if (!loaded) co_return Unexpected(loaded.error());
    std::shared_ptr<FsLsmObject> obj(std::move(*loaded));
    loaded_object_ = obj;
    if (obj->tags_reused())
        log->info("fs_lsm: task tags of the previous run taken over from {}", env_.tags_pin.string());

    // The probe runs before any map is filled or any program attached, so a host without a usable
    // BPF LSM fails here with nothing enforcing.
    if (auto r = obj->probe_lsm(); !r) co_return Unexpected(r.error());
    log->info("fs_lsm: probe-load preflight passed (BPF LSM is loadable)");

    auto opened = open_target_binaries(targeting_.target_binaries, env_.host);
    if (!opened) co_return Unexpected(FsLsmError(opened.error()));

    // The map is wrapped in a LockedMap because the inode watcher later rewrites keys under its
    // mutex; the writes here run before that task exists.
    auto target_inodes = std::make_shared<LockedMap>(obj->maps().target_inodes);
    for (const auto& b : opened->binaries) {
        std::uint8_t one = 1;
        if (auto r = target_inodes->map.update(b.key, one); !r) co_return Unexpected(map_error(r.error()));
        log->info("fs_lsm: tagged target {} (dev={}, ino={})", b.canonical_path, b.key.dev, b.key.ino);
    }

    {
        auto m = obj->maps().nsec_per_tick;
        // Slot 0 is written, then read back and compared. A missing value compares via
        // value_or(0), and any mismatch fails start before any program uses the value.
        if (auto r = m.update_index(0, &nsec_per_tick); !r) co_return Unexpected(map_error(r.error()));
        auto back = m.lookup<std::uint64_t>(std::uint32_t{0});
        if (!back) co_return Unexpected(map_error(back.error()));
        if (*back != nsec_per_tick)
            co_return Unexpected(map_error(nsec_per_tick_readback_text(nsec_per_tick, back->value_or(0))));
        log->info("fs_lsm: USER_HZ={} → nsec_per_tick={} (verified via map readback)", user_hz, nsec_per_tick);
    }

    auto tracker = resolve_target_cgroups(targeting_.target_cgroups, env_.cgroups);
    if (!tracker) co_return Unexpected(FsLsmError(tracker.error()));
    auto cgroup_map = obj->maps().target_cgroup_ids;
    for (const auto& c : tracker->cgroups) {
        // Cgroups without an id are skipped. applied records each id once even if several
        // configured cgroups resolve to it.
        if (!c.id) continue;
        std::uint8_t one = 1;
        if (auto r = cgroup_map.update(*c.id, one); !r) co_return Unexpected(map_error(r.error()));
        if (std::find(tracker->applied.begin(), tracker->applied.end(), *c.id) == tracker->applied.end())
            tracker->applied.push_back(*c.id);
        log->info("fs_lsm: tagged target cgroup id={}", *c.id);
    }
    // The present paths are taken before the tracker is moved into SharedCgroups, which the cgroup
    // watcher then owns jointly.
    const auto cgroup_dirs = present_cgroup_paths(*tracker);
    auto cgroups = std::make_shared<SharedCgroups>(std::move(*tracker), cgroup_map,
                                                   MemberTagging{obj->maps().tagged_tasks, user_hz, env_.host});

    auto argv_map = obj->maps().target_argv_patterns;
    {
        // Patterns are validated as a whole before any of them is written, so an invalid table
        // leaves the argv map untouched.
        auto table = validate_argv_patterns(targeting_.target_argv_patterns);
        if (!table) co_return Unexpected(FsLsmError(table.error()));
        if (auto r = apply_argv_patterns(argv_map, *table); !r)
            co_return Unexpected(map_error("argv_pattern::apply: " + r.error()));
    }

    // RuleSyncState gathers the maps, config and shared handles that rule_sync_task needs; it is
    // filled here and moved into that task once the programs are attached.
    RuleSyncState st;
    st.exact = obj->maps().exact_paths;
    st.trie_a = obj->maps().prefix_trie_a;
    st.trie_b = obj->maps().prefix_trie_b;
    st.selector = obj->maps().trie_selector;
    KernelCounterMaps counter_maps{obj->maps().open_counter, obj->maps().deny_counter,
                                   obj->maps().tail_dirty_counter, obj->maps().throttle_drop_counter};
    auto events_map = obj->maps().events;
    st.argv = argv_map;
    st.fs_lsm = fs_lsm_;
    st.targeting = targeting_;
    st.config_path = config_path_;
    st.client = client_;
    st.shared = shared_;
    st.cgroups = cgroups;
    st.stats_notify = stats_notify_;

    {
        std::vector<PolicyCompileError> skipped;
        // Rules that fail to compile are only logged, while a failure of the whole policy aborts
        // start. The policy is written before any program is attached, so enforcement begins with
        // it in place.
        auto policy = co_await compile_current_policy(st, &skipped);
        if (!policy) co_return Unexpected(policy.error());
        log_skipped_file_rules(skipped);
        if (auto r = write_initial_policy(st, *policy); !r) co_return Unexpected(r.error());
    }

    for (auto p : FS_ATTACH_ORDER) {
        // The running processes are tagged once every program that passes a
        // tag on is attached: what they create from then on inherits it.
        if (p == FS_FIRST_REFUSING) {
            // Tagging happens after every program that passes a tag on is attached and before the
            // first refusing one. Processes forked from here on inherit the tag, and none is
            // refused while still untagged.
            if (auto r = tag_running_targets(*obj, user_hz, cgroup_dirs, *log); !r)
                co_return Unexpected(r.error());
        }
        if (auto r = obj->attach(p); !r) co_return Unexpected(r.error());
        log->debug("fs_lsm: attached {}{}", obj->attach_point(p),
                   p == FsProgram::FileOpen ? " (fail-CLOSED for tagged tasks)" : "");
    }

    // watch_dirs is read before opened is moved into LockedTargets, which the watcher then shares.
    auto watch_dirs = opened->watch_dirs();
    auto targets = std::make_shared<LockedTargets>(std::move(*opened));
    inode_watcher_handle_ = spawn_child(ex, shutdown, obj, [watch_dirs, targets, target_inodes, shared = shared_](StopSignal stop) {
        return inode_watcher_task(watch_dirs, stop, targets, target_inodes, shared);
    });
    cgroup_watcher_handle_ =
        spawn_child(ex, shutdown, obj, [cgroups](StopSignal stop) { return cgroup_watcher_task(cgroups, stop); });
    rule_sync_handle_ = spawn_child(ex, shutdown, obj,
                                    [st = std::move(st), reload = reload_notify_](StopSignal stop) mutable {
                                        return rule_sync_task(std::move(st), stop, reload);
                                    });
    counter_refresh_handle_ = spawn_child(ex, shutdown, obj, [shared = shared_, counter_maps](StopSignal stop) {
        return kernel_counter_refresh_task(shared, counter_maps, stop);
    });

    // The readers get obj as keep_alive. If this fails, the children spawned above keep running
    // until stop.
    auto readers = spawn_fs_event_readers(ex, events_map, shared_, shutdown, env_.host, obj);
    if (!readers) co_return Unexpected(FsLsmError(readers.error()));
    event_readers_ = std::move(*readers);

    // A stats directory that cannot be created only disables the dumper; enforcement already
    // attached stays in force.
    if (auto r = create_stats_parent(stats); !r) {
        log->warn(
            "fs_lsm: cannot create parent dir for stats path {}: {} — operator monitoring disabled, enforcement still "
            "active",
            stats.string(), r.error());
    } else {
        stats_dumper_handle_ =
            spawn_child(ex, shutdown, obj, [stats, shared = shared_, notify = stats_notify_](StopSignal stop) {
                return stats_dumper_task(stats, shared, notify, stop);
            });
        log->info("fs_lsm: stats dumper writing to {} (1s heartbeat + on-reload)", stats.string());
    }

    log->info("fs_lsm: ready ({} target binaries tagged, system_baseline={}, dual-trie selector=A)",
              targeting_.target_binaries.size(), fs_lsm_.system_baseline);

    // served_ is set only once every step succeeded, so only such a start lets stop unpin the
    // tags.
    served_ = true;
    co_await shutdown->wait();
    log->info("fs_lsm: shutdown signal received");
    co_return Expected<void, FsLsmError>{};
}

asio::awaitable<backend::BackendResult> FsLsmBackend::stop() {
    // exchange makes a second stop, or one with no start, return at once without touching any
    // handle.
    if (!running_->exchange(false)) co_return backend::BackendResult{};
    auto log = logger();
    log->debug("fs_lsm: stop() — aborting child tasks");
    // Each task is aborted and joined in turn, so no child still uses the maps when the object is
    // dropped below.
    for (auto* h : {&inode_watcher_handle_, &cgroup_watcher_handle_, &rule_sync_handle_, &counter_refresh_handle_,
                    &stats_dumper_handle_})
        co_await abort_and_join(*h);
    // Moving the readers out leaves event_readers_ empty, so the destructor later has no readers
    // left to drop.
    if (auto readers = std::move(event_readers_)) co_await readers->stop();
    if (loaded_object_) {
        // A start that failed before serving leaves the tags pinned for the next run.
        if (served_) loaded_object_->unpin_tags();
        log->debug("fs_lsm: dropping the loaded libbpf object (detaches the LSM hooks and frees the maps)");
        loaded_object_.reset();
    }
    log->info("fs_lsm: stopped");
    co_return backend::BackendResult{};
}

}  // namespace korvane::fs_lsm
