#pragma once
// Tags running processes at once from user space. The task-storage map takes
// a pidfd as key, so a process found by the start-up scan is confined from
// then on, and whatever it creates afterwards inherits the tag even if it
// opens nothing more itself.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpf_support/map_handle.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::fs_lsm {

// A file as stat(2) names it (device as stat reports it, inode).
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The ids of the paths that can be stat'ed now (links followed).
std::vector<FileId> file_ids_of(std::span<const std::string> paths);

// True when /proc/PID/exe is one of ids.
bool exe_is_one_of(std::uint32_t pid, std::span<const FileId> ids, const HostPaths& paths = HostPaths::system());

// Processes whose executable is one of ids, in /proc order; self is skipped.
std::vector<std::uint32_t> scan_proc_for_exe_targets(std::span<const FileId> ids,
                                                     const HostPaths& paths = HostPaths::system(),
                                                     pid_t self = ::getpid());

// What tagging a task that already has a tag does: Replace starts it afresh
// (its deny-event window too); Keep leaves it as it is.
enum class ExistingTag { Replace, Keep };

// Tags process tgid and every thread of it that the kernel gives a pidfd for
// (elsewhere the programs count the threads of a tagged leader as tagged).
// still_same is asked once the pidfd holds the process: a pid reused since
// the scan is not tagged. Result: the number of tasks tagged, 0 when the
// process has gone or no longer matches, or (Keep) was tagged already.
Expected<std::size_t, std::string> tag_running_process(const bpf::MapHandle& tags, std::uint32_t tgid,
                                                       const std::function<bool()>& still_same,
                                                       const HostPaths& paths = HostPaths::system(),
                                                       ExistingTag existing = ExistingTag::Replace);

// After a restart that took the tags over: processes started by tagged ones
// while no programs were attached carry no tag. Every process with a tagged
// ancestor is tagged; self is skipped. Result: the number of processes tagged.
Expected<std::size_t, std::string> tag_descendants_of_tagged(const bpf::MapHandle& tags,
                                                             const HostPaths& paths = HostPaths::system(),
                                                             pid_t self = ::getpid());

// The parent pid and start time (clock ticks) from a /proc/PID/stat line.
struct StatIds {
    std::uint32_t ppid = 0;
    std::uint64_t starttime = 0;
};
std::optional<StatIds> parse_stat_ids(std::string_view line);

}  // namespace korvane::fs_lsm
