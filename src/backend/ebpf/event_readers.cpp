/*
 * Reads the classifier's cache-miss records from one perf event array per address family and turns
 * each into a DEBUG line. open sets up a PerfDrain with the ring settings. spawn starts it on an
 * executor with hooks that decode records, log read errors and check the shared running flag.
 * close stops the drain.
 */
#include "backend/ebpf/event_readers.hpp"

#include <cstring>
#include <span>

#include <fmt/format.h>

#include "backend/ebpf/egress_keys.hpp"
#include "backend/ebpf/egress_object.hpp"
#include "util/log.hpp"

namespace korvane::backend::ebpf {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::ebpf");
    return l;
}

void log_event(EventFamily family, std::span<const std::uint8_t> data) {
    if (family == EventFamily::V4) {
        // Records shorter than the family's record type are dropped. The rest are copied out with
        // memcpy rather than read in place, since the alignment of the ring bytes is not known.
        if (data.size() < sizeof(TcEvent)) return;
        TcEvent ev;
        std::memcpy(&ev, data.data(), sizeof ev);
        logger()->debug("{}", describe_tc_event(ev));
    } else {
        if (data.size() < sizeof(TcEventV6)) return;
        TcEventV6 ev;
        std::memcpy(&ev, data.data(), sizeof ev);
        logger()->debug("{}", describe_tc_event_v6(ev));
    }
}

}  // namespace

Expected<std::unique_ptr<EventReaders>, std::string> EventReaders::open(int map_fd, EventFamily family,
                                                                        const HostPaths& host,
                                                                        std::shared_ptr<void> keep_alive) {
    const bpf::DrainSettings settings{EVENT_RING_PAGES, EVENT_WAKEUP_RECORDS, EVENT_DRAIN_INTERVAL};
    auto drain = bpf::PerfDrain::open(map_fd, settings, host, std::move(keep_alive));
    if (!drain) {
        const auto& e = drain.error();
        // An error without a CPU number came from listing the online CPUs; one with a CPU number
        // names the CPU whose buffer failed to open.
        if (!e.cpu) return Unexpected("Failed to get online CPUs: " + e.text);
        return Unexpected(fmt::format(fmt::runtime(family == EventFamily::V4
                                                       ? "Failed to open perf buffer for CPU {}: {}"
                                                       : "Failed to open V6 perf buffer for CPU {}: {}"),
                                      *e.cpu, e.text));
    }
    return std::unique_ptr<EventReaders>(new EventReaders(family, std::move(*drain)));
}

// Readers are worth opening only when this logger would actually print debug lines.
bool EventReaders::wanted() { return logger()->should_log(spdlog::level::debug); }

void EventReaders::spawn(const asio::any_io_executor& exec, std::shared_ptr<std::atomic<bool>> running) {
    bpf::DrainHooks hooks;
    hooks.record = [family = family_](std::uint32_t, std::span<const std::uint8_t> data) { log_event(family, data); };
    // The count of lost records is not used.
    hooks.failed = [family = family_](std::uint32_t, int err) {
        logger()->debug(fmt::runtime(family == EventFamily::V4 ? "Error reading perf events: {}"
                                                                : "Error reading V6 perf events: {}"),
                        bpf::libbpf_error_text(-err));
        return true;
    };
    // The drain checks the running flag shared with the caller through this hook.
    hooks.running = [running = std::move(running)] { return running->load(); };
    drain_->start(exec, std::move(hooks));
}

asio::awaitable<void> EventReaders::close() { co_await drain_->stop(); }

}  // namespace korvane::backend::ebpf
