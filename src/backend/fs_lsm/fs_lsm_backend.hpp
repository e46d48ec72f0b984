#pragma once
// FsLsmBackend: the user-space owner of file-access control. `start` loads
// the kernel object, proves BPF LSM works, fills the target and policy maps,
// attaches the programs (the denying one last), spawns the child tasks and
// serves until shutdown; `stop` ends the tasks and releases the object, which
// detaches every program.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/fs_lsm/bpf_object.hpp"
#include "backend/fs_lsm/cgroup_track.hpp"
#include "backend/fs_lsm/error.hpp"
#include "backend/fs_lsm/preflight.hpp"
#include "backend/fs_lsm/shared.hpp"
#include "backend/fs_lsm/task.hpp"
#include "backend/mod/filter_backend.hpp"
#include "bpf_support/perf_drain.hpp"
#include "config/types.hpp"
#include "korvane_client/client.hpp"
#include "util/shutdown.hpp"

namespace spdlog {
class logger;
}

namespace korvane::fs_lsm {

// Host seams of the backend; production uses the real host.
struct FsLsmEnv {
    PreflightEnv preflight;
    CgroupEnv cgroups;
    HostPaths host = HostPaths::system();
    // Where the task tags stay between runs of the agent (the agent's own
    // bpffs folder); removed at a clean stop.
    std::filesystem::path tags_pin = "/sys/fs/bpf/korvane-agent/tagged_tasks";
};

struct FsLsmCounters {
    std::uint64_t opens = 0, denies = 0, tail_dirty = 0, throttle_drops = 0, rule_reloads = 0, inode_refreshes = 0;
    std::uint8_t active_trie = 0;
};

class FsLsmBackend {
public:
    FsLsmBackend(FsLsmConfig fs_lsm, TargetingConfig targeting, std::optional<std::filesystem::path> config_path,
                 std::shared_ptr<KorvaneClient> client, std::shared_ptr<ReloadNotify> reload_notify,
                 FsLsmEnv env = {});
    ~FsLsmBackend();
    FsLsmBackend(const FsLsmBackend&) = delete;
    FsLsmBackend& operator=(const FsLsmBackend&) = delete;

    // Completes with success only once shutdown was triggered, or early with
    // the failure. Whatever it set up stays until stop.
    asio::awaitable<backend::BackendResult> start(std::shared_ptr<ShutdownWatch> shutdown);
    // Never fails; safe after a failed start and twice.
    asio::awaitable<backend::BackendResult> stop();

    const std::shared_ptr<FsLsmShared>& shared() const { return shared_; }
    FsLsmCounters counters() const;
    std::filesystem::path stats_path() const;

private:
    asio::awaitable<Expected<void, FsLsmError>> start_inner(std::shared_ptr<ShutdownWatch> shutdown);
    // Start-up scan: running processes of a target binary, with an argument
    // pattern or in a target cgroup (cgroup_dirs, and the cgroups below
    // them) are tagged at once.
    Expected<void, FsLsmError> tag_running_targets(const FsLsmObject& obj, std::uint64_t user_hz,
                                                   std::span<const std::string> cgroup_dirs, spdlog::logger& log);

    FsLsmConfig fs_lsm_;
    TargetingConfig targeting_;
    std::optional<std::filesystem::path> config_path_;
    std::shared_ptr<KorvaneClient> client_;
    std::shared_ptr<ReloadNotify> reload_notify_;
    FsLsmEnv env_;
    std::shared_ptr<FsLsmShared> shared_ = std::make_shared<FsLsmShared>();
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    // Set once start is serving: only then does stop end the tags. A start
    // that failed keeps them for the next one.
    bool served_ = false;
    std::shared_ptr<ReloadNotify> stats_notify_ = std::make_shared<ReloadNotify>();
    std::shared_ptr<FsLsmObject> loaded_object_;
    std::unique_ptr<bpf::PerfDrain> event_readers_;
    TaskHandle inode_watcher_handle_;
    TaskHandle cgroup_watcher_handle_;
    TaskHandle rule_sync_handle_;
    TaskHandle counter_refresh_handle_;
    TaskHandle stats_dumper_handle_;
};

std::unique_ptr<FsLsmBackend> new_fs_lsm_backend(FsLsmConfig fs_lsm, TargetingConfig targeting,
                                                 std::optional<std::filesystem::path> config_path,
                                                 std::shared_ptr<KorvaneClient> client,
                                                 std::shared_ptr<ReloadNotify> reload_notify);

}  // namespace korvane::fs_lsm
