#include "bpf_support/perf_drain.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bpf_support/cpu_list.hpp"
#include "bpf_support/perf_ring.hpp"

namespace korvane::bpf {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Shared by the drain and its tasks, so that whichever ends last frees the
// rings. keep_alive comes first: it is released after them.
struct PerfDrain::State {
    std::shared_ptr<void> keep_alive;
    std::vector<std::unique_ptr<PerfRing>> rings;
    DrainSettings settings;
    DrainHooks hooks;
    ShutdownWatch stop;
    ShutdownWatch done;
    std::atomic<std::size_t> live{0};
    std::atomic<bool> started{false};
};

namespace {

constexpr auto kWaited = asio::as_tuple(asio::use_awaitable);

// Completes when the ring holds records, looked at once the wait for its
// descriptor beside it is in place. A perf descriptor reports readiness once
// and only as records are written: one reported while no wait was pending
// (before the first, or between a read and the next wait) is gone, and a ring
// that filled meanwhile writes, and reports, nothing more.
asio::awaitable<void> records_waiting(PerfRing* ring) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);  // after the wait beside it began
    if (ring->has_records()) co_return;
    asio::steady_timer never(ex, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(kWaited);  // ended when the wait beside it completes
}

// Coroutines take their state as parameters, not lambda captures, so that
// nothing depends on how long a spawned closure lives.
asio::awaitable<void> drain_ring(std::shared_ptr<PerfDrain::State> st, PerfRing* ring) {
    const auto cpu = ring->cpu();
    const DrainHooks& h = st->hooks;
    if (h.started) h.started(cpu);
    auto ex = co_await asio::this_coro::executor;
    // asio owns a duplicate of the ring's descriptor; the ring closes its own.
    std::optional<asio::posix::stream_descriptor> readable;
    if (const int fd = ::dup(ring->fd()); fd >= 0) readable.emplace(ex, fd);
    asio::steady_timer timer(ex);
    const PerfRing::SampleFn on_record = [&](std::span<const std::uint8_t> r) {
        if (h.record) h.record(cpu, r);
    };
    // After a failure the next pass waits for the interval alone, so that a
    // failing descriptor cannot spin the task.
    bool wait_for_records = true;
    auto go_on_after = [&](int err) {
        wait_for_records = false;
        return h.failed && h.failed(cpu, err);
    };
    while (!st->stop.is_triggered() && (!h.running || h.running())) {
        timer.expires_after(st->settings.interval);
        if (readable && wait_for_records) {
            auto woke = co_await (st->stop.wait() ||
                                  readable->async_wait(asio::posix::descriptor_base::wait_read, kWaited) ||
                                  timer.async_wait(kWaited) || records_waiting(ring));
            if (woke.index() == 0) break;
            if (woke.index() == 1) {
                const auto [ec] = std::get<1>(woke);
                if (ec && ec != asio::error::operation_aborted) {
                    if (!go_on_after(ec.value())) break;
                    continue;
                }
            }
        } else {
            auto woke = co_await (st->stop.wait() || timer.async_wait(kWaited));
            if (woke.index() == 0) break;
            wait_for_records = true;
        }
        if (st->stop.is_triggered() || (h.running && !h.running())) break;
        auto lost = ring->consume(on_record);
        if (!lost) {
            if (!go_on_after(lost.error())) break;
            continue;
        }
        if (*lost != 0 && h.lost) h.lost(cpu, *lost);
    }
    if (h.ended) h.ended(cpu);
}

// Turns the agent's shutdown into the drain's own stop.
asio::awaitable<void> stop_on_shutdown(std::shared_ptr<PerfDrain::State> st, std::shared_ptr<ShutdownWatch> shutdown) {
    co_await (shutdown->wait() || st->stop.wait());
    st->stop.trigger();
}

}  // namespace

PerfDrain::PerfDrain(std::shared_ptr<State> state) : state_(std::move(state)) {}

Expected<std::unique_ptr<PerfDrain>, DrainOpenError> PerfDrain::open(int map_fd, const DrainSettings& settings,
                                                                     const HostPaths& host,
                                                                     std::shared_ptr<void> keep_alive) {
    auto cpus = online_cpus(host);
    if (!cpus) return Unexpected(DrainOpenError{std::nullopt, cpus.error()});
    auto st = std::make_shared<State>();
    st->keep_alive = std::move(keep_alive);
    st->settings = settings;
    for (auto cpu : *cpus) {
        auto ring = PerfRing::open(map_fd, cpu, settings.pages, settings.wakeup_records);
        if (!ring) return Unexpected(DrainOpenError{cpu, ring.error()});
        st->rings.push_back(std::move(*ring));
    }
    return std::unique_ptr<PerfDrain>(new PerfDrain(std::move(st)));
}

PerfDrain::~PerfDrain() { state_->stop.trigger(); }

std::size_t PerfDrain::rings() const { return state_->rings.size(); }

void PerfDrain::start(const asio::any_io_executor& ex, DrainHooks hooks, std::shared_ptr<ShutdownWatch> shutdown) {
    if (state_->started.exchange(true)) return;
    state_->hooks = std::move(hooks);
    state_->live = state_->rings.size();
    if (state_->rings.empty()) state_->done.trigger();
    if (shutdown) asio::co_spawn(ex, stop_on_shutdown(state_, std::move(shutdown)), asio::detached);
    for (auto& ring : state_->rings) {
        // However a task ends, it counts as ended.
        asio::co_spawn(asio::make_strand(ex), drain_ring(state_, ring.get()), [st = state_](std::exception_ptr) {
            if (st->live.fetch_sub(1) == 1) st->done.trigger();
        });
    }
}

asio::awaitable<void> PerfDrain::stop() {
    auto st = state_;
    st->stop.trigger();
    if (st->started.load()) co_await st->done.wait();
}

}  // namespace korvane::bpf
