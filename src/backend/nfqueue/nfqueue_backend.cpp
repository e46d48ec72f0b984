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

constexpr QueueTexts kTexts{
    "backend::nfqueue",
    "Failed to open NFQUEUE in thread: {}",
    "Failed to bind to queue {} in thread: {}",
    nullptr,
    "Queue recv error: {}",
    "Too many pending packets ({}), dropping oldest",
    "Failed to set verdict: {}",
    nullptr,
    &kNfqueueParseTexts,
};

}  // namespace

NfqueueBackend::NfqueueBackend(BackendArgs args, SteeringHost host) : q_(args), host_(std::move(host)) {}

NfqueueBackend::~NfqueueBackend() {
    q_.running->store(false);
    if (rules_may_exist_) remove_nfqueue_rules(q_.target_cgroups, q_.queue_num, host_);
}

asio::awaitable<BackendResult> NfqueueBackend::run(std::shared_ptr<ShutdownWatch> shutdown) {
    // The queue is bound before any rule steers packets to it: packets of a
    // queue that nobody reads are dropped.
    QueuePath::Config config{&q_, &kTexts, co_await asio::this_coro::executor, nullptr};
    auto path = QueuePath::start(config);
    if (!path) co_return Unexpected(BackendError::init(path.error().message()));
    rules_may_exist_ = true;
    // The rules replace what an earlier run left in one step: the queue
    // meanwhile serves whatever steers packets to it.
    auto tier = install_nfqueue_rules(q_.target_cgroups, q_.queue_num, host_);
    if (!tier) {
        path->reset();
        co_return Unexpected(BackendError::init(tier.error().message()));
    }
    q_.set_tier(*tier);
    flush_dns_cache(host_.run);
    logger()->info("NFQUEUE backend started on queue {}, interface: {}", q_.queue_num,
                   q_.interface.empty() ? std::string("all") : q_.interface);

    q_.serving->store(true);
    const bool shut_down = co_await (*path)->serve(shutdown);
    q_.serving->store(false);
    path->reset();  // drops what is still pending
    if (!shut_down) co_return Unexpected(BackendError::init("the NFQUEUE queue thread ended unexpectedly"));
    logger()->info("Shutdown signal received, stopping NFQUEUE backend");
    co_return BackendResult{};
}

asio::awaitable<BackendResult> NfqueueBackend::stop() {
    q_.running->store(false);
    remove_nfqueue_rules(q_.target_cgroups, q_.queue_num, host_);
    rules_may_exist_ = false;
    logger()->info("NFQUEUE backend stopped");
    co_return BackendResult{};
}

}  // namespace korvane::backend
