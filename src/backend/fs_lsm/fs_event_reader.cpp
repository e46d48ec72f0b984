#include "backend/fs_lsm/fs_event_reader.hpp"

#include <linux/perf_event.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <bpf/libbpf.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/io_error.hpp"
#include "backend/fs_lsm/parse_int.hpp"
#include "bpf/fs_lsm_records.h"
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

Expected<std::vector<std::uint32_t>, std::string> parse_cpu_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view part = text.substr(pos, comma == std::string_view::npos ? text.size() - pos : comma - pos);
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
        auto dash = part.find('-');
        auto a = parse_u32(part.substr(0, dash));
        if (!a) return Unexpected(fmt::format("invalid CPU list {:?}", std::string(text)));
        std::uint32_t lo = static_cast<std::uint32_t>(*a), hi = lo;
        if (dash != std::string_view::npos) {
            auto b = parse_u32(part.substr(dash + 1));
            if (!b || *b < *a) return Unexpected(fmt::format("invalid CPU list {:?}", std::string(text)));
            hi = static_cast<std::uint32_t>(*b);
        }
        for (std::uint32_t c = lo; c <= hi; ++c) out.push_back(c);
    }
    return out;
}

namespace {

struct PerfDeleter {
    void operator()(perf_buffer* pb) const { perf_buffer__free(pb); }
};
using PerfPtr = std::unique_ptr<perf_buffer, PerfDeleter>;

struct Collected {
    std::vector<std::vector<std::uint8_t>> samples;
    std::uint64_t lost = 0;
};

bpf_perf_event_ret on_event(void* ctx, int, perf_event_header* hdr) {
    auto* c = static_cast<Collected*>(ctx);
    if (hdr->type == PERF_RECORD_SAMPLE) {
        struct Raw {
            perf_event_header h;
            std::uint32_t size;
        };
        if (hdr->size < sizeof(Raw)) return LIBBPF_PERF_EVENT_CONT;
        std::uint32_t size;
        std::memcpy(&size, reinterpret_cast<const std::uint8_t*>(hdr) + sizeof(perf_event_header), sizeof size);
        if (sizeof(Raw) + size > hdr->size) size = static_cast<std::uint32_t>(hdr->size - sizeof(Raw));
        const auto* data = reinterpret_cast<const std::uint8_t*>(hdr) + sizeof(Raw);
        c->samples.emplace_back(data, data + size);
    } else if (hdr->type == PERF_RECORD_LOST) {
        struct Lost {
            perf_event_header h;
            std::uint64_t id;
            std::uint64_t lost;
        } l;
        if (hdr->size >= sizeof l) {
            std::memcpy(&l, hdr, sizeof l);
            c->lost += l.lost;
        }
    }
    return LIBBPF_PERF_EVENT_CONT;
}

struct CpuReader {
    std::uint32_t cpu = 0;
    PerfPtr pb;
    std::unique_ptr<Collected> collected;
};

asio::awaitable<void> drain_fs_events_task(std::shared_ptr<CpuReader> r, std::shared_ptr<FsLsmShared> counters,
                                           StopSignal stop, std::shared_ptr<void> keep_alive) {
    auto log = log::get("backend::fs_lsm::fs_event_reader");
    log->debug("fs_lsm: fs_events drain task started for cpu {}", r->cpu);
    auto ex = co_await asio::this_coro::executor;
    int fd = ::dup(perf_buffer__buffer_fd(r->pb.get(), 0));
    std::optional<asio::posix::stream_descriptor> sd;
    if (fd >= 0) sd.emplace(ex, fd);
    asio::steady_timer timer(ex);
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
        int rc = perf_buffer__consume(r->pb.get());
        if (rc < 0) {
            log->error("fs_lsm: read_events on cpu {} failed: {}; drain task exiting", r->cpu,
                       IoError::from_errno(-rc).display());
            break;
        }
        Collected batch = std::exchange(*r->collected, Collected{});
        for (const auto& s : batch.samples) {
            if (s.size() != FS_EVENT_SIZE) {
                log->warn("fs_lsm: malformed fs_event on cpu {} ({} bytes, expected {})", r->cpu, s.size(),
                          FS_EVENT_SIZE);
                continue;
            }
            log_fs_event(decode_fs_event(s.data()), *counters);
        }
        if (batch.lost != 0)
            log->warn("fs_lsm: lost {} events on cpu {} (perf array overflow — operator log lag)", batch.lost, r->cpu);
    }
    log->debug("fs_lsm: fs_events drain task for cpu {} exiting", r->cpu);
    r.reset();
    keep_alive.reset();
}

}  // namespace

Expected<std::vector<TaskHandle>, FsEventReaderError> spawn_fs_event_readers(const asio::any_io_executor& ex,
                                                                             const MapHandle& fs_events,
                                                                             std::shared_ptr<FsLsmShared> counters,
                                                                             std::shared_ptr<ShutdownWatch> shutdown,
                                                                             const HostPaths& host,
                                                                             std::shared_ptr<void> keep_alive) {
    const auto online_path = host.sys_file("devices/system/cpu/online");
    std::ifstream in(online_path);
    std::string text;
    if (!in || !std::getline(in, text)) {
        FsEventReaderError e;
        e.kind = FsEventReaderError::Kind::OnlineCpus;
        e.text = fmt::format("at {}: {}", online_path.string(), IoError::from_errno(errno ? errno : EIO).display());
        return Unexpected(e);
    }
    auto cpus = parse_cpu_list(text);
    if (!cpus) {
        FsEventReaderError e;
        e.kind = FsEventReaderError::Kind::OnlineCpus;
        e.text = fmt::format("at {}: {}", online_path.string(), cpus.error());
        return Unexpected(e);
    }
    std::vector<TaskHandle> out;
    for (auto cpu : *cpus) {
        auto reader = std::make_shared<CpuReader>();
        reader->cpu = cpu;
        reader->collected = std::make_unique<Collected>();
        perf_event_attr attr{};
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_BPF_OUTPUT;
        attr.sample_type = PERF_SAMPLE_RAW;
        attr.sample_period = 1;
        attr.wakeup_events = 1;
        int cpu_i = static_cast<int>(cpu);
        perf_buffer_raw_opts opts{};
        opts.sz = sizeof opts;
        opts.cpu_cnt = 1;
        opts.cpus = &cpu_i;
        opts.map_keys = &cpu_i;
        perf_buffer* pb =
            perf_buffer__new_raw(fs_events.fd(), FS_EVENT_RING_PAGES, &attr, on_event, reader->collected.get(), &opts);
        if (!pb) {
            FsEventReaderError e;
            e.kind = FsEventReaderError::Kind::PerfBufferOpen;
            e.cpu = cpu;
            e.text = fmt_syscall_error("perf_buffer__new_raw", errno);
            // Readers already started keep running until shutdown or stop.
            for (auto& h : out) h.abort();
            return Unexpected(e);
        }
        reader->pb.reset(pb);
        out.push_back(TaskHandle::spawn(ex, shutdown, [reader, counters, keep_alive](StopSignal stop) {
            return drain_fs_events_task(reader, counters, stop, keep_alive);
        }));
    }
    return out;
}

}  // namespace korvane::fs_lsm
