/*
 * Runs the nfqueue backend through a SteeredQueue. run starts the queue on the coroutine's
 * executor, flushes the DNS cache, serves until shutdown and then ends the queue. stop removes the
 * rules. kTexts supplies the log target and message formats the shared queue code uses for this
 * backend.
 */
#include "backend/nfqueue/nfqueue_backend.hpp"

#include <boost/asio/this_coro.hpp>

#include "backend/nfqueue/dns_flush.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::nfqueue");
    return l;
}

// The nfqueue-specific messages and log target for the shared queue code, with nfqueue's
// packet-parse texts.
constexpr SteeredQueueTexts kTexts{
    .queue =
        {
            .log_target = "backend::nfqueue",
            .open_failed = "Failed to open NFQUEUE in thread: {}",
            .bind_failed = "Failed to bind to queue {} in thread: {}",
            .bound = nullptr,
            .recv_error = "Queue recv error: {}",
            .too_many_pending = "Too many pending packets ({}), dropping oldest",
            .verdict_failed = "Failed to set verdict: {}",
            .exiting = nullptr,
            .parse = &kNfqueueParseTexts,
        },
    .install_failed = nullptr,
};

}  // namespace

NfqueueBackend::NfqueueBackend(BackendArgs args, SteeringHost host)
    : queue_(args, SteeringFamily::Nfqueue, std::move(host), &kTexts) {}

asio::awaitable<BackendResult> NfqueueBackend::run(std::shared_ptr<ShutdownWatch> shutdown) {
    // A failed start is returned unchanged, before any flush or log line.
    if (auto r = queue_.start(co_await asio::this_coro::executor); !r) co_return r;
    // Runs only after a successful start and uses the host's command runner, so names are resolved
    // afresh while the queue is in place.
    flush_dns_cache(queue_.host().run);
    const auto& q = queue_.state();
    logger()->info("NFQUEUE backend started on queue {}, interface: {}", q.queue_num,
                   q.interface.empty() ? std::string("all") : q.interface);

    co_await queue_.serve(shutdown);
    // Once serve returns the queue is ended, but the steering rules remain until stop.
    queue_.end_queue();
    logger()->info("Shutdown signal received, stopping NFQUEUE backend");
    co_return BackendResult{};
}

asio::awaitable<BackendResult> NfqueueBackend::stop() {
    // Removes the rules whether or not run ran, and always reports success.
    queue_.remove();
    logger()->info("NFQUEUE backend stopped");
    co_return BackendResult{};
}

}  // namespace korvane::backend
