#include "backend/nfqueue/nfqueue_backend.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/nfqueue/dns_flush.hpp"
#include "backend/nfqueue/queue_thread.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::nfqueue");
    return l;
}

// After a packet, the loop keeps taking the next ones for a moment instead of
// going idle at once: packets come in bursts, and waking an idle worker adds
// to each packet's delay. It yields between tries so that decisions finishing
// on the same strand give their verdicts meanwhile.
constexpr auto kServeLinger = std::chrono::microseconds(50);

asio::awaitable<void> serve(std::shared_ptr<PacketChannel> packets, std::shared_ptr<RunLoop> loop) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, pkt] = co_await packets->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // closed: shutdown, or the queue thread has ended
        loop->on_packet(std::move(pkt));
        auto until = std::chrono::steady_clock::now() + kServeLinger;
        while (std::chrono::steady_clock::now() < until && packets->is_open()) {
            bool got = false;
            packets->try_receive([&](boost::system::error_code rec, QueuedPacket next) {
                if (rec) return;
                got = true;
                loop->on_packet(std::move(next));
            });
            if (got) until = std::chrono::steady_clock::now() + kServeLinger;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
}

asio::awaitable<void> close_on_shutdown(std::shared_ptr<ShutdownWatch> shutdown,
                                        std::shared_ptr<PacketChannel> packets) {
    co_await shutdown->wait();
    packets->close();
}

}  // namespace

NfqueueBackend::NfqueueBackend(BackendArgs args, SteeringHost host)
    : interface_(std::move(args.interface)),
      target_cgroups_(std::move(args.options.target_cgroups)),
      queue_num_(args.queue_num),
      client_(std::move(args.client)),
      host_(std::move(host)) {
    if (args.options.cache_enabled)
        cache_ = std::make_shared<ConnectionCache>(static_cast<size_t>(args.options.cache_max_entries),
                                                   args.options.cache_ttl_secs);
    settings_.fallback_policy = args.options.fallback_policy;
    settings_.parse_error_policy = args.options.parse_error_policy;
    settings_.dns_redirect = args.options.dns_redirect;
    settings_.dns_ttl = args.options.dns_ttl;
    if (cache_ && client_) {
        rules_listener_ = std::make_shared<std::function<void()>>([cache = cache_] { cache->clear(); });
        client_->watch_rule_changes(rules_listener_);
    }
}

NfqueueBackend::~NfqueueBackend() {
    running_->store(false);
    if (rules_may_exist_) remove_nfqueue_rules(target_cgroups_, queue_num_, host_);
}

asio::awaitable<BackendResult> NfqueueBackend::run(std::shared_ptr<ShutdownWatch> shutdown) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto packets = std::make_shared<PacketChannel>(strand, PACKET_QUEUE_CAPACITY);
    auto verdicts = std::make_shared<VerdictQueue<PacketVerdict>>();

    // The queue is bound before any rule steers packets to it: packets of a
    // queue that nobody reads are dropped.
    running_->store(true);
    auto connections = std::make_shared<ConnectionTable>();
    NfqueueThreadShared shared{queue_num_, running_, counters_, packets,
                               verdicts,   cache_,   connections, settings_.parse_error_policy, true};
    auto thread = NfqueueThread::start(shared);
    if (!thread) {
        running_->store(false);
        co_return Unexpected(BackendError::init(thread.error().message()));
    }
    rules_may_exist_ = true;
    if (auto r = install_nfqueue_rules(target_cgroups_, queue_num_, host_); !r) {
        running_->store(false);
        thread->reset();
        co_return Unexpected(BackendError::init(r.error().message()));
    }
    flush_dns_cache(host_.run);
    logger()->info("NFQUEUE backend started on queue {}, interface: {}", queue_num_,
                   interface_.empty() ? std::string("all") : interface_);

    auto loop = std::make_shared<RunLoop>(strand, settings_, client_, cache_, verdicts, connections);
    serving_->store(true);
    asio::co_spawn(strand, close_on_shutdown(shutdown, packets), asio::detached);
    co_await asio::co_spawn(strand, serve(packets, loop), asio::use_awaitable);

    serving_->store(false);
    running_->store(false);
    packets->close();
    thread->reset();  // drops what is still pending
    if (!shutdown->is_triggered())
        co_return Unexpected(BackendError::init("the NFQUEUE queue thread ended unexpectedly"));
    logger()->info("Shutdown signal received, stopping NFQUEUE backend");
    co_return BackendResult{};
}

asio::awaitable<BackendResult> NfqueueBackend::stop() {
    running_->store(false);
    remove_nfqueue_rules(target_cgroups_, queue_num_, host_);
    rules_may_exist_ = false;
    logger()->info("NFQUEUE backend stopped");
    co_return BackendResult{};
}

}  // namespace korvane::backend
