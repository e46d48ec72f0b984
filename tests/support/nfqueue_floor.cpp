// <arpa/inet.h> must precede the netfilter headers (they use in_addr types).
#include <arpa/inet.h>

#include "support/nfqueue_floor.hpp"

#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backend/queue/nfqueue_socket.hpp"
#include "util/command.hpp"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace korvane::test {

namespace {

// Inserts ("-I") or deletes ("-D") the floors' queue rules for both families.
void floor_rules(uint16_t queue_num, const char* op) {
    // The queue number as text, shared by all six rules a call runs (two programs, three forms
    // each).
    const std::string q = std::to_string(queue_num);
    // Outgoing TCP SYNs and DNS queries, and incoming DNS replies, each only off the loopback
    // interface.
    const std::vector<std::vector<std::string>> forms = {
        {"OUTPUT", "!", "-o", "lo", "-p", "tcp", "--syn"},
        {"OUTPUT", "!", "-o", "lo", "-p", "udp", "--dport", "53"},
        {"INPUT", "!", "-i", "lo", "-p", "udp", "--sport", "53"},
    };
    for (const char* program : {"iptables", "ip6tables"})
        for (const auto& form : forms) {
            std::vector<std::string> argv{program, op};
            argv.insert(argv.end(), form.begin(), form.end());
            // A full rule reads, for example, "iptables -I OUTPUT ! -o lo -p tcp --syn -j NFQUEUE
            // --queue-num 5".
            argv.insert(argv.end(), {"-j", "NFQUEUE", "--queue-num", q});
            auto r = run_command(argv);
            // Only insertion failures throw. A failed "-D" is ignored, so stop() can remove
            // whatever part of the rules exists, even after an insert failed halfway.
            if (std::string(op) == "-I" && (!r || !r->success()))
                throw std::runtime_error("floor: cannot insert its rules");
        }
}

}  // namespace

void QueueFloor::start() {
    // The reader starts before any rule exists, so the first queued packet already has a reader to
    // accept it.
    thread_ = std::thread([this] { serve(); });
    try {
        floor_rules(queue_num_, "-I");
    } catch (...) {
        // Deletes the rules inserted so far and joins the thread before the exception leaves.
        stop();
        throw;
    }
}

void QueueFloor::stop() {
    // The rules go first, so no packet is queued once the reader has left; only then is the thread
    // woken and joined.
    floor_rules(queue_num_, "-D");
    wake();
    thread_.join();
}

NfqueueFloor::NfqueueFloor(uint16_t queue_num) : QueueFloor(queue_num) {
    auto s = backend::NfqueueSocket::open();
    if (!s) throw std::runtime_error("floor: " + s.error().message());
    sock_ = std::move(*s);
    if (auto b = sock_->bind(queue_num); !b) throw std::runtime_error("floor: " + b.error().message());
    // The eventfd that serve() polls next to the socket; wake() makes it readable.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    try {
        // If start() throws, it has already stopped the thread; only the eventfd is left to close,
        // and the socket is freed with sock_.
        start();
    } catch (...) {
        ::close(stop_fd_);
        throw;
    }
}

NfqueueFloor::~NfqueueFloor() {
    // stop() joins the thread before the eventfd it polls is closed.
    stop();
    ::close(stop_fd_);
}

void NfqueueFloor::wake() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
}

uint64_t NfqueueFloor::packets() const { return packets_; }

void NfqueueFloor::serve() {
    // Entry 1 is the stop eventfd; once it is readable the loop ends, even if packets are still
    // waiting.
    pollfd fds[2] = {{sock_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        // A failed poll, such as one cut short by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        // Drains every waiting batch and queues an accept for each packet id, then sends all the
        // verdicts in one flush.
        while (sock_->receive([&](uint32_t id, std::span<const uint8_t>) {
                   ++packets_;
                   sock_->add_verdict(id, true);
               }) == backend::NfqueueSocket::RecvStatus::Packets) {
        }
        sock_->flush_verdicts();
    }
}

BlockingNfqueueFloor::BlockingNfqueueFloor(uint16_t queue_num) : QueueFloor(queue_num) {
    handle_ = nfq_open();
    if (!handle_) throw std::runtime_error("blocking floor: nfq_open");
    // The kernel gives packet_id in network order; a message with no packet header gets no
    // verdict.
    auto accept = [](nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void*) -> int {
        const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
        return ph ? nfq_set_verdict(qh, ntohl(ph->packet_id), NF_ACCEPT, 0, nullptr) : 0;
    };
    queue_ = nfq_create_queue(handle_, queue_num, accept, nullptr);
    // Copy mode, with up to 0xffff bytes of each packet.
    if (!queue_ || nfq_set_mode(queue_, NFQNL_COPY_PACKET, 0xffff) < 0) {
        if (queue_) nfq_destroy_queue(queue_);
        nfq_close(handle_);
        throw std::runtime_error("blocking floor: cannot bind queue " + std::to_string(queue_num));
    }
    // The receive wakes now and then to notice stop(); a packet never waits for it.
    timeval tick{0, 100 * 1000};
    ::setsockopt(nfq_fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    try {
        start();
    } catch (...) {
        nfq_destroy_queue(queue_);
        nfq_close(handle_);
        throw;
    }
}

BlockingNfqueueFloor::~BlockingNfqueueFloor() {
    // The thread is joined before the queue and handle it reads from are released.
    stop();
    nfq_destroy_queue(queue_);
    nfq_close(handle_);
}

void BlockingNfqueueFloor::wake() { stopping_ = true; }

void BlockingNfqueueFloor::serve() {
    // Room for a full 0xffff-byte copy plus the netlink and queue headers around it.
    alignas(8) char buf[0x10000 + 512];
    const int fd = nfq_fd(handle_);
    while (!stopping_) {
        // With SO_RCVTIMEO set, an idle recv returns an error every 100 ms, which only sends the
        // loop back to check stopping_.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) nfq_handle_packet(handle_, buf, static_cast<int>(n));
    }
}

}  // namespace korvane::test
