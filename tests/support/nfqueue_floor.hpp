#pragma once
// The floor of the packet-path benchmarks: the least a netfilter-queue
// filter can cost. It queues the first packet of each TCP connection and each
// DNS query and reply, and accepts every packet at once from one thread that
// sleeps in poll. Runs in the network namespace of the thread that builds it;
// its rules are removed again by the destructor.

#include <cstdint>
#include <memory>
#include <thread>

namespace korvane::backend {
class NfqueueSocket;
}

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
    void rules(const char* op);

    uint16_t queue_num_;
    std::unique_ptr<backend::NfqueueSocket> sock_;
    int stop_fd_ = -1;
    std::thread thread_;
    uint64_t packets_ = 0;  // written by the thread; read after join or roughly
};

}  // namespace korvane::test
