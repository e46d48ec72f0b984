#pragma once
// The agent's pidfile: the process id in decimal and a newline. One agent at a
// time: a pidfile naming a live korvane-agent other than this process keeps a
// second one from starting.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "util/error.hpp"
#include "util/host_paths.hpp"

namespace korvane {

inline constexpr const char* PIDFILE_NAME = "korvane-agent.pid";

// "/run/korvane-agent.pid" under the given roots.
std::filesystem::path pidfile_path(const HostPaths& paths);

// The process named by the pidfile when it is a running korvane-agent other
// than the calling process; none for a missing, unreadable or stale file.
std::optional<pid_t> running_agent_in_pidfile(const HostPaths& paths);

// Whether the process runs the korvane-agent executable with the `start`
// command (its /proc exe link and command line).
bool is_running_agent(const HostPaths& paths, pid_t pid);

// Fails when another agent runs (see above); the message names its pid.
Result<void> check_no_running_agent(const HostPaths& paths);

// Creates or replaces the file with this process's id; the directory is not created.
Result<void> write_pidfile(const std::filesystem::path& path);

// Deletes the file; a missing file or a refusal is ignored.
void remove_pidfile(const std::filesystem::path& path);

}  // namespace korvane
