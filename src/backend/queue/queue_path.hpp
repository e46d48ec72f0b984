#pragma once
// The queue path both network backends run: one thread that owns the bound
// netfilter queue, decides each packet there through the run loop (a
// decision that may wait goes to the runtime's pool and comes back through
// the outcome queue), gives the kernel its verdicts (injecting answers
// first) and drops whatever is still pending when it ends. The thread sleeps
// in poll on the netlink socket and the outcome queue's eventfd, with the
// nearest reassembly deadline as its time-out, and handles everything ready
// in one pass before sleeping again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "backend/mod/filter_backend.hpp"
#include "backend/mod/cache.hpp"
#include "backend/mod/connections.hpp"
#include "backend/queue/run_loop.hpp"
#include "backend/queue/steering_rules.hpp"
#include "backend/queue/stream_start.hpp"
#include "util/error.hpp"
#include "util/shutdown.hpp"

namespace korvane::backend {

// What the queue path logs, and under which target: each backend keeps its
// own lines. A null text is not logged.
struct QueueTexts {
    const char* log_target;
    const char* open_failed;       // ERROR, the error
    const char* bind_failed;       // ERROR, the queue number and the error
    const char* bound;             // INFO, the queue number
    const char* recv_error;        // DEBUG, the error (only while running)
    const char* too_many_pending;  // WARN, the count
    const char* verdict_failed;    // ERROR, the error
    const char* exiting;           // INFO
    const ParseTexts* parse;       // packets that do not parse
};

// The settings and shared state of a backend that runs a queue path, taken
// from the backend's arguments the same way for both backends.
struct QueueBackendState {
    explicit QueueBackendState(BackendArgs& args);
    ~QueueBackendState();

    std::string interface;
    std::vector<std::string> target_cgroups;
    uint16_t queue_num;
    std::shared_ptr<DecisionClient> client;
    std::shared_ptr<ConnectionCache> cache;  // none when the cache is disabled
    // Empties the cache when the rules change; kept alive by the backend.
    std::shared_ptr<std::function<void()>> rules_listener;
    RunLoopSettings settings;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StatsCounters> counters = std::make_shared<StatsCounters>();
    // The tier of the steering rules in place, once installed. Until then
    // the queue serves what an earlier run's rules steer to it, which may
    // settle connections or not.
    std::shared_ptr<std::atomic<int>> tier = std::make_shared<std::atomic<int>>(kTierUnknown);
    static constexpr int kTierUnknown = -1;
    // Where the rules in place record new connections' SYNs (none: they
    // cross the queue); the queue thread takes it when it sees the tier change.
    using SynRecordsSlot = std::atomic<std::shared_ptr<const SynRecords>>;
    std::shared_ptr<SynRecordsSlot> syn_records = std::make_shared<SynRecordsSlot>();
    void set_tier(SteeringTier t, std::shared_ptr<const SynRecords> syns = nullptr) {
        syn_records->store(std::move(syns), std::memory_order_release);
        tier->store(static_cast<int>(t), std::memory_order_release);
    }
};

class QueuePath {
public:
    struct Config {
        const QueueBackendState* backend = nullptr;
        const QueueTexts* texts = nullptr;
        boost::asio::any_io_executor pool;  // where decisions that may wait run
        // Told of every cache entry stored and removed (the ebpf backend's
        // kernel verdict maps); set on the cache before the first packet.
        std::shared_ptr<CacheObserver> recorder;
    };

    // Opens and binds the queue on a new thread and returns once it serves.
    // Failures are logged and returned with their text; the thread is gone then.
    static Result<std::unique_ptr<QueuePath>> start(Config config);
    // Ends the thread (clears `running`), which drops what is still pending.
    ~QueuePath();
    QueuePath(const QueuePath&) = delete;
    QueuePath& operator=(const QueuePath&) = delete;

    // Serves until `shutdown` turns true (true) or the thread ends on its own (false).
    boost::asio::awaitable<bool> serve(std::shared_ptr<ShutdownWatch> shutdown);
    // Clears `running` and wakes the thread so that it ends at once.
    void end();

    struct Shared;

private:
    QueuePath() = default;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace korvane::backend
