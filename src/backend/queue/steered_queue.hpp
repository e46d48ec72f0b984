#pragma once
// What both network backends are around their own parts: the bound queue
// with its queue path, the steering rules of one family that feed it, the
// host the rules are written on, and the order binding, installing,
// serving and removing take. The "nfqueue" backend is this alone; the
// "ebpf" backend adds its classifier and event readers.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/mod/filter_backend.hpp"
#include "backend/mod/cache.hpp"
#include "backend/queue/queue_path.hpp"
#include "backend/queue/steering_rules.hpp"
#include "backend/queue/stream_start.hpp"
#include "util/error.hpp"
#include "util/shutdown.hpp"

namespace korvane::backend {

// Which rules steer packets to the queue.
enum class SteeringFamily : uint8_t {
    Nfqueue,  // every outbound packet of the targets
    Hybrid,   // TCP and new UDP flows, beside the egress classifier
};

struct SteeredQueueTexts {
    QueueTexts queue;
    // ERROR with the error, under the queue's target, before the queue
    // ends; null: not logged.
    const char* install_failed;
};

class SteeredQueue {
public:
    SteeredQueue(BackendArgs& args, SteeringFamily family, SteeringHost host, const SteeredQueueTexts* texts);
    // Ends the queue thread and removes the rules unless `remove` already did.
    ~SteeredQueue();
    SteeredQueue(const SteeredQueue&) = delete;
    SteeredQueue& operator=(const SteeredQueue&) = delete;

    // Binds the queue on its thread, loads and pins the SYN recorder (under
    // the host's pin folder), then installs the rules. The queue comes
    // first: packets of a queue that nobody reads are dropped. The rules
    // replace what an earlier run left in one step, and the queue meanwhile
    // serves whatever steers packets to it. `observer` is told of every
    // cache entry. Fails with an InitError; the queue has then ended, and
    // rules whose installation began stay until `remove` or the release.
    BackendResult start(boost::asio::any_io_executor pool, std::shared_ptr<CacheObserver> observer = nullptr);

    // Serves until shutdown. A queue thread that ends by itself leaves the
    // rules steering into a queue nobody reads, where the kernel drops every
    // packet: filtering stays closed, and the run only waits for shutdown
    // (ending it would let the start command remove the rules and open the
    // host).
    boost::asio::awaitable<void> serve(std::shared_ptr<ShutdownWatch> shutdown);

    // Ends the queue thread, which drops what is still pending. The rules stay.
    void end_queue();

    // Clears `running`, removes the rules, then releases the SYN recorder
    // (its pin goes with the last holder); valid whether or not `start` ran.
    void remove();

    // Where the SYNs of new connections are recorded as they leave: the
    // pinned recorder where the rules in place name it, else none (SYNs then
    // cross the queue).
    std::shared_ptr<const SynRecords> syn_records() const;

    QueueBackendState& state() { return q_; }
    const QueueBackendState& state() const { return q_; }
    const SteeringHost& host() const { return host_; }

private:
    Result<SteeringTier> install(const SynRecorderPin& syn) const;
    void remove_rules() const;
    SynRecorderPin load_syn_recorder();

    QueueBackendState q_;
    SteeringFamily family_;
    SteeringHost host_;
    const SteeredQueueTexts* texts_;
    std::unique_ptr<QueuePath> path_;
    // Outlives the rules that name its pin: released only after they are removed.
    std::shared_ptr<const SynRecords> syn_recorder_;
    bool syns_recorded_ = false;  // the rules in place name the recorder
    // Set once an installation began and until a removal: the release then
    // removes the rules of a run that was never stopped, once.
    bool rules_may_exist_ = false;
};

}  // namespace korvane::backend
