#include "backend/fs_lsm/fs_event_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/io_error.hpp"
#include "bpf/fs_lsm_records.h"
#include "bpf_support/cpu_list.hpp"
#include "bpf_support/perf_ring.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace korvane::fs_lsm {

using namespace asio::experimental::awaitable_operators;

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
    std::memcpy(&raw, data, sizeof raw);
    DecodedFsEvent ev;
    ev.host_pid = raw.host_pid;
    ev.ns_pid = raw.ns_pid;
    ev.verdict = raw.verdict;
    ev.op = raw.op;
    std::size_t n = ::strnlen(reinterpret_cast<const char*>(raw.path), FS_PATH_MAX);
    ev.path = utf8::lossy(std::string_view(reinterpret_cast<const char*>(raw.path), n));
    return ev;
}

void log_fs_event(const DecodedFsEvent& ev, FsLsmShared& counters) {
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
        case FS_VERDICT_DENY_UNRESOLVED:
            counters.truncated_events.fetch_add(1);
            log->warn("TRUNCATED (bpf_d_path failed) op={} host_pid={} ns_pid={}", op, ev.host_pid, ev.ns_pid);
            break;
        default:
            log->warn("unknown verdict {} (op={}, host_pid={}, ns_pid={}, path={})", ev.verdict, op, ev.host_pid,
                      ev.ns_pid, ev.path);
    }
}

namespace {

struct CpuReader {
    std::unique_ptr<bpf::PerfRing> ring;
};

asio::awaitable<void> drain_fs_events_task(std::shared_ptr<CpuReader> r, std::shared_ptr<FsLsmShared> counters,
                                           StopSignal stop, std::shared_ptr<void> keep_alive) {
    auto log = log::get("backend::fs_lsm::fs_event_reader");
    const auto cpu = r->ring->cpu();
    log->debug("fs_lsm: fs_events drain task started for cpu {}", cpu);
    auto ex = co_await asio::this_coro::executor;
    int fd = ::dup(r->ring->fd());
    std::optional<asio::posix::stream_descriptor> sd;
    if (fd >= 0) sd.emplace(ex, fd);
    asio::steady_timer timer(ex);
    const bpf::PerfRing::SampleFn on_sample = [&](std::span<const std::uint8_t> s) {
        if (s.size() != FS_EVENT_SIZE) {
            log->warn("fs_lsm: malformed fs_event on cpu {} ({} bytes, expected {})", cpu, s.size(), FS_EVENT_SIZE);
            return;
        }
        log_fs_event(decode_fs_event(s.data()), *counters);
    };
    for (;;) {
        // Readiness is edge-reported; a short timer covers a wake-up that
        // fell between a drain and the next wait.
        timer.expires_after(std::chrono::milliseconds(250));
        if (sd) {
            auto w = co_await (stop.wait() || sd->async_wait(asio::posix::descriptor_base::wait_read,
                                                             asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
            if (w.index() == 0) break;
        } else {
            auto w = co_await (stop.wait() || timer.async_wait(asio::use_awaitable));
            if (w.index() == 0) break;
        }
        auto lost = r->ring->consume(on_sample);
        if (!lost) {
            log->error("fs_lsm: read_events on cpu {} failed: {}; drain task exiting", cpu,
                       IoError::from_errno(lost.error()).display());
            break;
        }
        if (*lost != 0)
            log->warn("fs_lsm: lost {} events on cpu {} (perf array overflow — operator log lag)", *lost, cpu);
    }
    log->debug("fs_lsm: fs_events drain task for cpu {} exiting", cpu);
    r.reset();
    keep_alive.reset();
}

}  // namespace

Expected<std::vector<TaskHandle>, FsEventReaderError> spawn_fs_event_readers(const asio::any_io_executor& ex,
                                                                             const bpf::MapHandle& fs_events,
                                                                             std::shared_ptr<FsLsmShared> counters,
                                                                             std::shared_ptr<ShutdownWatch> shutdown,
                                                                             const HostPaths& host,
                                                                             std::shared_ptr<void> keep_alive) {
    auto cpus = bpf::online_cpus(host);
    if (!cpus) {
        FsEventReaderError e;
        e.kind = FsEventReaderError::Kind::OnlineCpus;
        e.text = cpus.error();
        return Unexpected(e);
    }
    std::vector<TaskHandle> out;
    for (auto cpu : *cpus) {
        auto ring = bpf::PerfRing::open(fs_events.fd(), cpu, FS_EVENT_RING_PAGES);
        if (!ring) {
            FsEventReaderError e;
            e.kind = FsEventReaderError::Kind::PerfBufferOpen;
            e.cpu = cpu;
            e.text = ring.error();
            // Readers already started keep running until shutdown or stop.
            for (auto& h : out) h.abort();
            return Unexpected(e);
        }
        auto reader = std::make_shared<CpuReader>();
        reader->ring = std::move(*ring);
        out.push_back(TaskHandle::spawn(ex, shutdown, [reader, counters, keep_alive](StopSignal stop) {
            return drain_fs_events_task(reader, counters, stop, keep_alive);
        }));
    }
    return out;
}

}  // namespace korvane::fs_lsm
