#pragma once
// Start-up scan of /proc for processes already running with a configured
// argument pattern; the kernel tags them at their next open or exec as long as
// their start time still matches (so a reused pid is not tagged).

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/fs_lsm/io_error.hpp"
#include "util/expected.hpp"
#include "util/host_paths.hpp"

namespace korvane::fs_lsm {

struct ProcTarget {
    std::uint64_t start_ns = 0;  // since boot, truncated to whole clock ticks
    std::uint32_t tgid = 0;
    bool operator==(const ProcTarget&) const = default;
};

struct ProcScanError {
    enum class Kind { OpenProc, InvalidStat };
    Kind kind = Kind::OpenProc;
    IoError io;            // OpenProc
    std::uint32_t pid = 0; // InvalidStat
    std::string reason;    // InvalidStat
};

std::string fmt_proc_scan_error(const ProcScanError& e);

// Parses field 22 (starttime, clock ticks since boot) of a /proc/PID/stat
// line; the error is the reason text.
Expected<std::uint64_t, std::string> parse_stat_starttime(std::string_view line);

// The start time of process pid as the scan computes it (whole clock ticks
// since boot, in ns); absent when it cannot be read.
std::optional<std::uint64_t> proc_start_ns(std::uint32_t pid, std::uint64_t user_hz,
                                           const HostPaths& paths = HostPaths::system());

// patterns: already validated. user_hz: clock ticks per second. self: the
// agent's own pid, never returned.
Expected<std::vector<ProcTarget>, ProcScanError> scan_proc_for_argv_targets(
    std::span<const std::string> patterns, std::uint64_t user_hz, const HostPaths& paths = HostPaths::system(),
    pid_t self = ::getpid());

}  // namespace korvane::fs_lsm
