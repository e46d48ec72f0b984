#pragma once
// The cgroups the steering rules are scoped to: the cgroup v2 mount, the
// paths as xt_cgroup reads them, and whether the kernel has the match.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/queue/steering_host.hpp"
#include "util/error.hpp"

namespace korvane::backend {

// Ok when no cgroups are configured or the kernel lists the "cgroup" match for
// every IP version whose match list can be read.
Result<void> check_xt_cgroup(const std::vector<std::string>& target_cgroups, const SteeringHost& host = {});

// The cgroup v2 mount point from a mountinfo text; none when there is none.
std::optional<std::string> find_cgroup2_mount(std::string_view mountinfo);

// xt_cgroup resolves --path below the cgroup v2 root: an absolute path inside
// the v2 mount is made relative to it; anything else passes unchanged.
std::vector<std::string> normalize_cgroup_paths(const std::vector<std::string>& target_cgroups,
                                                const std::optional<std::string>& cgroup2_mount);

// The configured cgroups as the rules name them, against the host's cgroup
// v2 mount.
std::vector<std::string> scoped_cgroups(const std::vector<std::string>& target_cgroups, const SteeringHost& host);

}  // namespace korvane::backend
