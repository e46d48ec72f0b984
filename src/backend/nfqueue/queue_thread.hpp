#pragma once
// The queue thread of the "nfqueue" backend: owns the bound netfilter queue,
// keeps every queued packet pending under a sequence number of its own until
// the run loop's verdict for it arrives, hands a copy of each packet to the
// run loop, and gives the kernel its verdicts (injecting answers first).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "backend/mod/backend.hpp"
#include "backend/mod/cache.hpp"
#include "backend/mod/connections.hpp"
#include "backend/nfqueue/messages.hpp"
#include "backend/nfqueue/verdict_queue.hpp"
#include "util/error.hpp"

namespace korvane::backend {

using PacketChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, QueuedPacket)>;

struct NfqueueThreadShared {
    uint16_t queue_num = 0;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<StatsCounters> counters;
    std::shared_ptr<PacketChannel> packets;  // closed by the thread when it ends
    std::shared_ptr<VerdictQueue<PacketVerdict>> verdicts;
    // With quick_verdicts, what needs no rule (TCP segments without payload,
    // decided connections, cached destinations, unparsed packets) is answered
    // here at once.
    std::shared_ptr<ConnectionCache> cache;
    std::shared_ptr<ConnectionTable> connections;
    Policy parse_error_policy = Policy::Deny;
    bool quick_verdicts = false;
};

class NfqueueThread {
public:
    // Opens and binds the queue on a new thread and returns once it serves.
    // Failures are logged and returned with their text; the thread is gone then.
    static Result<std::unique_ptr<NfqueueThread>> start(NfqueueThreadShared shared);
    // Ends the thread (clears `running`) and waits for it.
    ~NfqueueThread();
    NfqueueThread(const NfqueueThread&) = delete;
    NfqueueThread& operator=(const NfqueueThread&) = delete;

    // Wakes the thread so that it sees a cleared `running` at once.
    void wake();
    void join();

private:
    NfqueueThread() = default;
    NfqueueThreadShared shared_;
    std::thread thread_;
};

}  // namespace korvane::backend
