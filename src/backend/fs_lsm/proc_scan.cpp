/*
 * Finds running processes whose command line matches a configured argument pattern and reports
 * each one with its start time, read from /proc/PID/stat and turned from clock ticks into
 * nanoseconds. scan_proc_for_argv_targets walks /proc, reads cmdline to match patterns and then
 * stat to get the start time. parse_stat_starttime and the tick-to-ns factor are shared with
 * proc_start_ns, so a later lookup of one pid yields the same value the scan recorded.
 */
#include "backend/fs_lsm/proc_scan.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "backend/fs_lsm/argv_pattern.hpp"
#include "util/number.hpp"
#include "util/host_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::fs_lsm {

std::string fmt_proc_scan_error(const ProcScanError& e) {
    if (e.kind == ProcScanError::Kind::OpenProc) return "proc scan: failed to open /proc: " + e.io.display();
    return fmt::format("proc scan: invalid /proc/<pid>/stat for pid {}: {}", e.pid, e.reason);
}

// The search for ')' runs from the end, so a comm that itself holds spaces or ')' is skipped
// whole. Fields after it are counted from 1: field 1 is the state (field 3 of the line) and field
// 20 is starttime (field 22). Any run of ASCII whitespace separates fields.
Expected<std::uint64_t, std::string> parse_stat_starttime(std::string_view line) {
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return Unexpected(std::string("missing closing ')' for comm"));
    std::string_view rest = line.substr(close + 1);
    std::size_t field = 0;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_ascii_space(rest[i])) ++i;
        if (i >= rest.size()) break;
        std::size_t j = i;
        while (j < rest.size() && !is_ascii_space(rest[j])) ++j;
        if (++field == 20) {
            auto v = parse_unsigned(rest.substr(i, j - i));
            if (!v) return Unexpected("starttime not a u64: " + v.error());
            return *v;
        }
        i = j;
    }
    // Reached when the line ends before the 20th field after the comm, for example on a truncated
    // read.
    return Unexpected(std::string("fewer than 22 fields in stat line"));
}

namespace {

// Zero, or more than 10^9 ticks per second, gives a factor of 0, and every start time then comes
// out as 0 ns. For example, 100 Hz gives 10,000,000 ns per tick.
std::uint64_t nsec_per_tick_of(std::uint64_t user_hz) {
    return user_hz == 0 || user_hz > 1'000'000'000ULL ? 0 : 1'000'000'000ULL / user_hz;
}

}  // namespace

std::optional<std::uint64_t> proc_start_ns(std::uint32_t pid, std::uint64_t user_hz, const HostPaths& paths) {
    auto stat = read_file(paths.proc / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    auto ticks = parse_stat_starttime(*stat);
    if (!ticks) return std::nullopt;
    // The product is formed in 128 bits so that an overflow is caught rather than wrapped. For
    // example, 12,345 ticks at 100 Hz are 123,450,000,000 ns.
    unsigned __int128 ns = static_cast<unsigned __int128>(*ticks) * nsec_per_tick_of(user_hz);
    if (ns > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
}

Expected<std::vector<ProcTarget>, ProcScanError> scan_proc_for_argv_targets(std::span<const std::string> patterns,
                                                                           std::uint64_t user_hz,
                                                                           const HostPaths& paths, pid_t self) {
    std::vector<ProcTarget> found;
    // With no patterns nothing can match, so /proc is not opened at all.
    if (patterns.empty()) return found;
    auto log = log::get("backend::fs_lsm::proc_scan");

    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(paths.proc.c_str()), &::closedir);
    if (!dir) return Unexpected(ProcScanError{ProcScanError::Kind::OpenProc, IoError::from_errno(errno), 0, {}});

    const std::uint64_t nsec_per_tick = nsec_per_tick_of(user_hz);
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(dir.get());
        if (!ent) break;
        std::string_view name = ent->d_name;
        if (!utf8::is_valid(name)) continue;
        auto pid = parse_unsigned(name, UINT32_MAX);
        // Non-numeric entries such as self or sys fail parse_unsigned and are skipped.
        if (!pid) continue;
        if (*pid == static_cast<std::uint64_t>(self)) continue;

        auto cmdline_path = paths.proc / std::string(name) / "cmdline";
        auto cmdline = read_file(cmdline_path);
        if (!cmdline) {
            // ENOENT or ESRCH mean the process exited after readdir listed it. That is expected
            // during a scan and is not logged.
            if (cmdline.error() != ENOENT && cmdline.error() != ESRCH)
                log->debug("proc_scan: cannot read {}: {}", cmdline_path.string(),
                           IoError::from_errno(cmdline.error()).display());
            continue;
        }
        // An empty cmdline (kernel threads, zombies) has no arguments to match.
        if (cmdline->empty()) continue;
        if (!argv_matches_any(patterns, *cmdline)) continue;

        auto stat_path = paths.proc / std::string(name) / "stat";
        auto stat = read_file(stat_path);
        if (!stat) {
            if (stat.error() != ENOENT && stat.error() != ESRCH)
                log->debug("proc_scan: cannot read {}: {}", stat_path.string(),
                           IoError::from_errno(stat.error()).display());
            continue;
        }
        if (!utf8::is_valid(*stat)) {
            log->debug("proc_scan: cannot read {}: {}", stat_path.string(), "stream did not contain valid UTF-8");
            continue;
        }
        auto ticks = parse_stat_starttime(*stat);
        if (!ticks) {
            // A stat line that does not parse only drops this pid, with a warning.
            log->warn("proc_scan: skipping pid {}: {}", *pid, ticks.error());
            continue;
        }
        unsigned __int128 ns = static_cast<unsigned __int128>(*ticks) * nsec_per_tick;
        // An overflowing start time, unlike a bad parse, fails the whole scan.
        if (ns > UINT64_MAX)
            return Unexpected(ProcScanError{ProcScanError::Kind::InvalidStat, {}, static_cast<std::uint32_t>(*pid),
                                            fmt::format("starttime overflow: {} ticks", *ticks)});
        found.push_back(ProcTarget{static_cast<std::uint64_t>(ns), static_cast<std::uint32_t>(*pid)});
    }
    return found;
}

}  // namespace korvane::fs_lsm
