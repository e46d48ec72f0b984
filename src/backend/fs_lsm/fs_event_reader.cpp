/*
 * Reads the file-access events that the BPF side writes into a perf event array, decodes each
 * fixed-size record and logs it by verdict. Denials and unresolved paths are counted in the shared
 * counters. spawn_fs_event_readers opens the per-CPU drain and wires hooks that check each
 * record's size before decode_fs_event and log_fs_event. It then starts the drain on the given
 * executor with the shutdown watch.
 */
#include "backend/fs_lsm/fs_event_reader.hpp"

#include <cstring>
#include <span>

#include "backend/fs_lsm/io_error.hpp"
#include "bpf/fs_lsm_records.h"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace korvane::fs_lsm {

// The record hook checks incoming sizes against FS_EVENT_SIZE, so the struct layout must match it
// exactly.
static_assert(sizeof(fs_event) == FS_EVENT_SIZE);

std::string_view fs_event_op_name(std::uint8_t op) {
    switch (op) {
        case FS_OP_OPEN: return "open";
        case FS_OP_EXEC: return "exec";
        case FS_OP_MPROTECT_EXEC: return "mprotect_exec";
        case FS_OP_PTRACE: return "ptrace";
        default: return "unknown";
    }
}

DecodedFsEvent decode_fs_event(const std::uint8_t* data) {
    fs_event raw;
    // Copying into a local avoids reading unaligned data in place; the caller must supply at least
    // FS_EVENT_SIZE bytes.
    std::memcpy(&raw, data, sizeof raw);
    DecodedFsEvent ev;
    ev.host_pid = raw.host_pid;
    ev.ns_pid = raw.ns_pid;
    ev.verdict = raw.verdict;
    ev.op = raw.op;
    // strnlen is bounded by FS_PATH_MAX, so a path with no terminator stops at the buffer's end.
    // Invalid UTF-8 is replaced rather than rejected.
    std::size_t n = ::strnlen(reinterpret_cast<const char*>(raw.path), FS_PATH_MAX);
    ev.path = utf8::lossy(std::string_view(reinterpret_cast<const char*>(raw.path), n));
    return ev;
}

void log_fs_event(const DecodedFsEvent& ev, FsLsmShared& counters) {
    // The static logger is looked up once on first use and shared by all later calls.
    static auto log = log::get_exact("fs_lsm");
    auto op = fs_event_op_name(ev.op);
    switch (ev.verdict) {
        case FS_VERDICT_ALLOW:
            log->debug("ALLOW op={} host_pid={} ns_pid={} path={}", op, ev.host_pid, ev.ns_pid, ev.path);
            break;
        case FS_VERDICT_DENY_POLICY:
            counters.deny_events.fetch_add(1);
            log->info("DENY op={} host_pid={} ns_pid={} path={}", op, ev.host_pid, ev.ns_pid, ev.path);
            break;
        // No usable path exists for this verdict, so none is logged; only the count goes up.
        case FS_VERDICT_DENY_UNRESOLVED:
            counters.truncated_events.fetch_add(1);
            log->warn("TRUNCATED (bpf_d_path failed) op={} host_pid={} ns_pid={}", op, ev.host_pid, ev.ns_pid);
            break;
        default:
            log->warn("unknown verdict {} (op={}, host_pid={}, ns_pid={}, path={})", ev.verdict, op, ev.host_pid,
                      ev.ns_pid, ev.path);
    }
}

Expected<std::unique_ptr<bpf::PerfDrain>, FsEventReaderError> spawn_fs_event_readers(
    const asio::any_io_executor& ex, const bpf::MapHandle& fs_events, std::shared_ptr<FsLsmShared> counters,
    std::shared_ptr<ShutdownWatch> shutdown, const HostPaths& host, std::shared_ptr<void> keep_alive) {
    const bpf::DrainSettings settings{FS_EVENT_RING_PAGES, 1, FS_EVENT_DRAIN_INTERVAL};
    auto drain = bpf::PerfDrain::open(fs_events.fd(), settings, host, std::move(keep_alive));
    if (!drain) {
        FsEventReaderError e;
        // An error that names a CPU came from opening that CPU's buffer; one without a CPU came
        // from enumerating the online CPUs.
        e.kind = drain.error().cpu ? FsEventReaderError::Kind::PerfBufferOpen : FsEventReaderError::Kind::OnlineCpus;
        e.cpu = drain.error().cpu.value_or(0);
        e.text = drain.error().text;
        return Unexpected(e);
    }
    static auto log = log::get("backend::fs_lsm::fs_event_reader");
    bpf::DrainHooks hooks;
    // The lambda holds the counters by shared_ptr, so they outlive any caller's copy for as long
    // as the hook exists.
    hooks.record = [counters](std::uint32_t cpu, std::span<const std::uint8_t> s) {
        if (s.size() != FS_EVENT_SIZE) {
            log->warn("fs_lsm: malformed fs_event on cpu {} ({} bytes, expected {})", cpu, s.size(), FS_EVENT_SIZE);
            return;
        }
        log_fs_event(decode_fs_event(s.data()), *counters);
    };
    hooks.lost = [](std::uint32_t cpu, std::uint64_t count) {
        log->warn("fs_lsm: lost {} events on cpu {} (perf array overflow — operator log lag)", count, cpu);
    };
    // Returns false after logging; the logged text says that CPU's drain task then exits.
    hooks.failed = [](std::uint32_t cpu, int err) {
        log->error("fs_lsm: read_events on cpu {} failed: {}; drain task exiting", cpu,
                   IoError::from_errno(err).display());
        return false;
    };
    hooks.started = [](std::uint32_t cpu) { log->debug("fs_lsm: fs_events drain task started for cpu {}", cpu); };
    hooks.ended = [](std::uint32_t cpu) { log->debug("fs_lsm: fs_events drain task for cpu {} exiting", cpu); };
    (*drain)->start(ex, std::move(hooks), std::move(shutdown));
    return std::move(*drain);
}

}  // namespace korvane::fs_lsm
