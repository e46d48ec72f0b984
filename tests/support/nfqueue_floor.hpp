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

class NfqueueFloor {
public:
    // Throws std::runtime_error when the queue cannot be bound or a rule inserted.
    explicit NfqueueFloor(uint16_t queue_num);
    ~NfqueueFloor();
    NfqueueFloor(const NfqueueFloor&) = delete;
    NfqueueFloor& operator=(const NfqueueFloor&) = delete;

    uint64_t packets() const;

private:
    void serve();
    void stop();

    uint16_t queue_num_;
    std::unique_ptr<backend::NfqueueSocket> sock_;
    int stop_fd_ = -1;
    std::thread thread_;
    uint64_t packets_ = 0;  // written by the thread; read after join or roughly
};

class BlockingNfqueueFloor {
public:
    // Throws std::runtime_error when the queue cannot be bound or a rule inserted.
    explicit BlockingNfqueueFloor(uint16_t queue_num);
    ~BlockingNfqueueFloor();
    BlockingNfqueueFloor(const BlockingNfqueueFloor&) = delete;
    BlockingNfqueueFloor& operator=(const BlockingNfqueueFloor&) = delete;

private:
    void serve();
    void stop();

    uint16_t queue_num_;
    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace korvane::test
