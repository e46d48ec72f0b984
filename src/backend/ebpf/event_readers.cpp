#include "backend/ebpf/event_readers.hpp"

#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "util/log.hpp"

namespace korvane::backend::ebpf {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::ebpf");
    return l;
}

void on_v4(void*, int, void* data, __u32 size) {
    if (size < sizeof(TcEvent)) return;
    TcEvent ev;
    std::memcpy(&ev, data, sizeof ev);
    logger()->debug("{}", describe_tc_event(ev));
}

void on_v6(void*, int, void* data, __u32 size) {
    if (size < sizeof(TcEventV6)) return;
    TcEventV6 ev;
    std::memcpy(&ev, data, sizeof ev);
    logger()->debug("{}", describe_tc_event_v6(ev));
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

Expected<std::shared_ptr<EventReaders>, std::string> EventReaders::open(int map_fd, EventFamily family) {
    std::shared_ptr<EventReaders> r(new EventReaders(family));
    r->pb_ = perf_buffer__new(map_fd, EVENT_RING_PAGES, family == EventFamily::V4 ? on_v4 : on_v6, nullptr,
                              nullptr, nullptr);
    if (!r->pb_) return Unexpected(libbpf_error_text(-errno));
    return r;
}

EventReaders::~EventReaders() {
    if (state_) {
        // Descriptors are dups owned by asio; libbpf closes its own.
        state_->fds.clear();
    }
    if (pb_) perf_buffer__free(pb_);
}

std::size_t EventReaders::rings() const { return pb_ ? perf_buffer__buffer_cnt(pb_) : 0; }

namespace {

// Coroutines take their state as parameters rather than lambda captures, so
// that nothing depends on how long a spawned closure lives.
asio::awaitable<void> read_ring(std::shared_ptr<EventReaders> self, std::shared_ptr<EventReaders::State> st,
                                asio::posix::stream_descriptor* sd, perf_buffer* pb, std::size_t index,
                                EventFamily family, std::shared_ptr<std::atomic<bool>> running) {
    (void)self;  // holds the rings open while this reader runs
    const char* what = family == EventFamily::V4 ? "Error reading perf events: {}" : "Error reading V6 perf events: {}";
    while (running->load() && !st->closing) {
        boost::system::error_code ec;
        co_await sd->async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
        if (!running->load() || st->closing) break;
        if (ec) {
            logger()->debug(fmt::runtime(what), ec.message());
            continue;
        }
        if (int rc = perf_buffer__consume_buffer(pb, index); rc < 0)
            logger()->debug(fmt::runtime(what), libbpf_error_text(rc));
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
    const std::size_t n = rings();
    for (std::size_t i = 0; i < n; ++i) {
        const int fd = ::dup(perf_buffer__buffer_fd(pb_, i));
        if (fd < 0) continue;
        state_->fds.push_back(std::make_unique<asio::posix::stream_descriptor>(state_->strand, fd));
        ++state_->live;
        asio::co_spawn(state_->strand,
                       read_ring(shared_from_this(), state_, state_->fds.back().get(), pb_, i, family_, running),
                       asio::detached);
    }
}

asio::awaitable<void> EventReaders::close() {
    if (!state_) co_return;
    // Runs on the readers' strand, where their state lives.
    co_await asio::co_spawn(state_->strand, close_readers(state_), asio::use_awaitable);
}

}  // namespace korvane::backend::ebpf
