#include "support/nfqueue_floor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backend/nfqueue/nfqueue_socket.hpp"
#include "util/command.hpp"

namespace korvane::test {

NfqueueFloor::NfqueueFloor(uint16_t queue_num) : queue_num_(queue_num) {
    auto s = backend::NfqueueSocket::open();
    if (!s) throw std::runtime_error("floor: " + s.error().message());
    sock_ = std::move(*s);
    if (auto b = sock_->bind(queue_num); !b) throw std::runtime_error("floor: " + b.error().message());
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
    try {
        rules("-I");
    } catch (...) {
        stop();
        throw;
    }
}

NfqueueFloor::~NfqueueFloor() { stop(); }

void NfqueueFloor::stop() {
    rules("-D");
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
}

uint64_t NfqueueFloor::packets() const { return packets_; }

void NfqueueFloor::rules(const char* op) {
    const std::string q = std::to_string(queue_num_);
    const std::vector<std::vector<std::string>> forms = {
        {"OUTPUT", "!", "-o", "lo", "-p", "tcp", "--syn"},
        {"OUTPUT", "!", "-o", "lo", "-p", "udp", "--dport", "53"},
        {"INPUT", "!", "-i", "lo", "-p", "udp", "--sport", "53"},
    };
    for (const char* program : {"iptables", "ip6tables"})
        for (const auto& form : forms) {
            std::vector<std::string> argv{program, op};
            argv.insert(argv.end(), form.begin(), form.end());
            argv.insert(argv.end(), {"-j", "NFQUEUE", "--queue-num", q});
            auto r = run_command(argv);
            if (std::string(op) == "-I" && (!r || !r->success()))
                throw std::runtime_error("floor: cannot insert its rules");
        }
}

void NfqueueFloor::serve() {
    pollfd fds[2] = {{sock_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        while (sock_->receive([&](uint32_t id, std::span<const uint8_t>) {
                   ++packets_;
                   sock_->add_verdict(id, true);
               }) == backend::NfqueueSocket::RecvStatus::Packets) {
        }
        sock_->flush_verdicts();
    }
}

}  // namespace korvane::test
