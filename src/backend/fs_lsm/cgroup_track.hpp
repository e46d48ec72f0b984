#pragma once
// Cgroup targeting: configured cgroup v2 directories turned into the ids that
// bpf_get_current_cgroup_id() returns, kept in target_cgroup_ids while
// services restart (new directory, new id) and while SIGHUP changes the list.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bpf_support/map_handle.hpp"
#include "backend/fs_lsm/cgroup_members.hpp"
#include "backend/fs_lsm/error.hpp"
#include "backend/fs_lsm/task.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"
#include "util/shutdown.hpp"

namespace korvane::fs_lsm {

inline constexpr const char* CGROUP_ROOT = "/sys/fs/cgroup";
inline constexpr std::uint64_t CGROUP2_SUPER_MAGIC_VALUE = 0x63677270;

// Where the cgroup v2 tree and /proc are; tests point them elsewhere.
struct CgroupEnv {
    std::filesystem::path root = CGROUP_ROOT;
    HostPaths host = HostPaths::system();
};

struct TrackedCgroup {
    std::optional<std::uint64_t> id;
    std::string configured;
    std::string path;
    bool operator==(const TrackedCgroup&) const = default;
};

struct CgroupTracker {
    std::vector<TrackedCgroup> cgroups;
    // Ids known to be in target_cgroup_ids. Deletes and inserts are computed
    // against it, so an id whose insert failed is inserted again by the next
    // diff_and_apply.
    std::vector<std::uint64_t> applied;
    // The last diff_and_apply left the map behind the tracker.
    bool dirty = false;
    CgroupEnv env;
};

Expected<void, CgroupTrackError> check_cgroup_v2(const CgroupEnv& env = {});
Expected<std::uint64_t, CgroupTrackError> cgroup_id_for_path(const std::string& path);
// root joined with the entry: a relative entry goes below it, an absolute one replaces it.
std::string cgroup_path_for(const CgroupEnv& env, const std::string& configured);

Expected<CgroupTracker, CgroupTrackError> resolve_target_cgroups(std::span<const std::string> configured,
                                                                 const CgroupEnv& env = {});
// On failure the tracker is unchanged.
Expected<void, CgroupTrackError> replace_paths(CgroupTracker& tracker, std::span<const std::string> configured);
// Re-resolves every entry and brings the map in line: deletes first, then
// inserts; returns the ids now in force or the first failed insert's error.
Expected<std::vector<std::uint64_t>, std::string> diff_and_apply(CgroupTracker& tracker, const bpf::MapHandle& map);

// The paths of the tracked cgroups that have an id, each once.
std::vector<std::string> present_cgroup_paths(const CgroupTracker& tracker);

// The tracker and the map under their locks (always taken tracker first),
// and a wake-up for the watcher when the list was replaced.
struct SharedCgroups {
    SharedCgroups(CgroupTracker t, bpf::MapHandle m, std::optional<MemberTagging> members = std::nullopt)
        : tracker(std::move(t)), map(std::move(m)), members(std::move(members)) {}
    std::mutex tracker_mu;
    CgroupTracker tracker;
    std::mutex map_mu;
    bpf::MapHandle map;
    // Set: the processes found in a target cgroup as it appears or the list
    // is re-read are tagged at once.
    std::optional<MemberTagging> members;
    ReloadNotify list_changed;
};

// Under the tracker lock: tags the processes of the present target cgroups,
// and of the cgroups below them, that have no tag yet, and logs the count or
// the failure. Nothing without `members`.
void tag_target_cgroup_members(const SharedCgroups& cgroups);

asio::awaitable<void> cgroup_watcher_task(std::shared_ptr<SharedCgroups> cgroups, StopSignal stop);

}  // namespace korvane::fs_lsm
