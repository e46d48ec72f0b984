#pragma once
// The floors of the packet-path benchmarks: what a netfilter-queue filter
// costs at least. Both queue the first packet of each TCP connection and each
// DNS query and reply, and accept every packet at once from one thread.
// NfqueueFloor reads through the agent's own queue socket (poll, batched
// receives and verdicts); BlockingNfqueueFloor is the plain libnetfilter_queue
// program, one blocking recv and one verdict per packet. Each runs in the
// network namespace of the thread that builds it; its rules are removed
// again by the destructor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace korvane::backend {
class NfqueueSocket;
}
struct nfq_handle;
struct nfq_q_handle;

namespace korvane::test {

// The part both floors share: the reader thread and the queue rules, the
// rules inserted once the thread reads and removed before it stops.
class QueueFloor {
public:
    QueueFloor(const QueueFloor&) = delete;
    QueueFloor& operator=(const QueueFloor&) = delete;

protected:
    explicit QueueFloor(uint16_t queue_num) : queue_num_(queue_num) {}
    ~QueueFloor() = default;
    // Starts serve() on the thread, then inserts the rules; stops the
    // thread again and throws when a rule cannot be inserted.
    void start();
    // Removes the rules, then wake()s and joins the thread. Derived
    // destructors call it, while serve() and wake() are still theirs.
    void stop();
    virtual void serve() = 0;
    virtual void wake() = 0;

private:
    uint16_t queue_num_;
    std::thread thread_;
};

class NfqueueFloor final : QueueFloor {
public:
    // Throws std::runtime_error when the queue cannot be bound or a rule inserted.
    explicit NfqueueFloor(uint16_t queue_num);
    ~NfqueueFloor();

    uint64_t packets() const;

private:
    void serve() override;
    void wake() override;

    std::unique_ptr<backend::NfqueueSocket> sock_;
    int stop_fd_ = -1;
    uint64_t packets_ = 0;  // written by the thread; read after join or roughly
};

class BlockingNfqueueFloor final : QueueFloor {
public:
    // Throws std::runtime_error when the queue cannot be bound or a rule inserted.
    explicit BlockingNfqueueFloor(uint16_t queue_num);
    ~BlockingNfqueueFloor();

private:
    void serve() override;
    void wake() override;

    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    std::atomic<bool> stopping_{false};
};

}  // namespace korvane::test
