#include "backend/ebpf/event_readers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/ebpf/egress_keys.hpp"
#include "backend/ebpf/egress_object.hpp"
#include "bpf_support/cpu_list.hpp"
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

// Everything the reader tasks touch lives on one strand: the descriptors,
// the count of live readers and the timer close() waits on.
struct EventReaders::State {
    explicit State(const asio::any_io_executor& exec) : strand(asio::make_strand(exec)), done(strand) {}
    asio::strand<asio::any_io_executor> strand;
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> fds;
    asio::steady_timer done;
    int live = 0;
    bool closing = false;
};

EventReaders::EventReaders(EventFamily family) : family_(family) {}

Expected<std::shared_ptr<EventReaders>, std::string> EventReaders::open(int map_fd, EventFamily family,
                                                                        const HostPaths& host) {
    auto cpus = bpf::online_cpus(host);
    if (!cpus) return Unexpected("Failed to get online CPUs: " + cpus.error());
    std::shared_ptr<EventReaders> r(new EventReaders(family));
    for (auto cpu : *cpus) {
        auto ring = bpf::PerfRing::open(map_fd, cpu, EVENT_RING_PAGES, EVENT_WAKEUP_RECORDS);
        if (!ring)
            return Unexpected(fmt::format(fmt::runtime(family == EventFamily::V4
                                                           ? "Failed to open perf buffer for CPU {}: {}"
                                                           : "Failed to open V6 perf buffer for CPU {}: {}"),
                                          cpu, ring.error()));
        r->rings_.push_back(std::move(*ring));
    }
    return r;
}

bool EventReaders::wanted() { return logger()->should_log(spdlog::level::debug); }

EventReaders::~EventReaders() {
    if (state_) {
        state_->closing = true;
        // Descriptors are dups owned by asio; the rings close their own.
        state_->fds.clear();
    }
}

std::size_t EventReaders::rings() const { return rings_.size(); }

namespace {

// Coroutines take their state as parameters rather than lambda captures, so
// that nothing depends on how long a spawned closure lives.
asio::awaitable<void> read_ring(std::shared_ptr<EventReaders> self, std::shared_ptr<EventReaders::State> st,
                                asio::posix::stream_descriptor* sd, bpf::PerfRing* ring, EventFamily family,
                                std::shared_ptr<std::atomic<bool>> running) {
    (void)self;  // holds the rings open while this reader runs
    const char* what = family == EventFamily::V4 ? "Error reading perf events: {}" : "Error reading V6 perf events: {}";
    const bpf::PerfRing::SampleFn on_sample = [family](std::span<const std::uint8_t> data) { log_event(family, data); };
    asio::steady_timer drain(st->strand);
    while (running->load() && !st->closing) {
        boost::system::error_code ec;
        drain.expires_after(EVENT_DRAIN_INTERVAL);
        // The state outlives this frame: a completion queued on the strand
        // may run after the reader has ended, and finds `closing` set then.
        drain.async_wait([st, sd](const boost::system::error_code& e) {
            boost::system::error_code ignored;
            if (!e && !st->closing) sd->cancel(ignored);
        });
        co_await sd->async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
        drain.cancel();
        if (!running->load() || st->closing) break;
        if (ec == asio::error::operation_aborted) ec.clear();  // the drain interval ran out
        if (ec) {
            logger()->debug(fmt::runtime(what), ec.message());
            continue;
        }
        // The count of lost records is not used.
        if (auto r = ring->consume(on_sample); !r) logger()->debug(fmt::runtime(what), libbpf_error_text(-r.error()));
    }
    if (--st->live == 0) st->done.cancel();
}

asio::awaitable<void> close_readers(std::shared_ptr<EventReaders::State> st) {
    st->closing = true;
    for (auto& sd : st->fds) {
        boost::system::error_code ec;
        sd->cancel(ec);
    }
    while (st->live > 0) {
        st->done.expires_after(std::chrono::milliseconds(50));
        boost::system::error_code ec;
        co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

void EventReaders::spawn(const asio::any_io_executor& exec, std::shared_ptr<std::atomic<bool>> running) {
    state_ = std::make_shared<State>(exec);
    for (auto& ring : rings_) {
        const int fd = ::dup(ring->fd());
        if (fd < 0) continue;
        state_->fds.push_back(std::make_unique<asio::posix::stream_descriptor>(state_->strand, fd));
        ++state_->live;
        asio::co_spawn(state_->strand,
                       read_ring(shared_from_this(), state_, state_->fds.back().get(), ring.get(), family_, running),
                       asio::detached);
    }
}

asio::awaitable<void> EventReaders::close() {
    if (!state_) co_return;
    // Runs on the readers' strand, where their state lives.
    co_await asio::co_spawn(state_->strand, close_readers(state_), asio::use_awaitable);
}

}  // namespace korvane::backend::ebpf
