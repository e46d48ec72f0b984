#pragma once
// The processes already in the target cgroups, tagged from user space. The
// kernel tags a member of a target cgroup only at its first open, attach
// check or exec while it is inside: one that leaves its cgroup first (a
// cgroup.procs descriptor it held is enough) would never be tagged.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/fs_lsm/proc_scan.hpp"
#include "bpf_support/map_handle.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::fs_lsm {

// The processes listed in cgroup.procs of each cgroup directory in dirs and
// of every cgroup below them, each once, in the order found, with their start
// time as the argument scan computes it (a pid reused before they are tagged
// is not tagged). self, processes whose start time cannot be read (gone) and
// directories that cannot be read are skipped.
std::vector<ProcTarget> cgroup_members(std::span<const std::string> dirs, std::uint64_t user_hz,
                                       const HostPaths& paths = HostPaths::system(), pid_t self = ::getpid());

// What tagging the members needs besides the cgroup directories.
struct MemberTagging {
    bpf::MapHandle tags;  // tagged_tasks
    std::uint64_t user_hz = 100;
    HostPaths host = HostPaths::system();
};

// Tags every member of dirs (as cgroup_members lists them) that has no tag
// yet; a tag already there is kept. Result: the number of processes tagged.
Expected<std::size_t, std::string> tag_cgroup_members(const MemberTagging& with, std::span<const std::string> dirs,
                                                      pid_t self = ::getpid());

}  // namespace korvane::fs_lsm
