#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/nfqueue/queue_thread.hpp"
#include "support/netns.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
namespace asio = boost::asio;

namespace {

constexpr uint16_t kQueue = 7;

int udp_socket_bound(const char* addr, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_udp(const char* addr, uint16_t port, const std::string& data) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

std::vector<std::string> receive_all(int fd, int quiet_ms) {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quiet_ms) > 0) {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

struct Harness {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<StatsCounters> counters = std::make_shared<StatsCounters>();
    std::shared_ptr<VerdictQueue<PacketVerdict>> verdicts = std::make_shared<VerdictQueue<PacketVerdict>>();
    asio::io_context io;
    std::shared_ptr<PacketChannel> packets = std::make_shared<PacketChannel>(io, PACKET_QUEUE_CAPACITY);
    NfqueueThreadShared shared() { return {kQueue, running, counters, packets, verdicts}; }
};

}  // namespace

TEST(NfqueueThread, VerdictsReachTheKernelAndPendingPacketsAreDroppedAtTheEnd) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsPair pair;
    int sink = -1;
    pair.server().run([&] { sink = udp_socket_bound(NetnsPair::kServerV4, 9999); });
    ASSERT_GE(sink, 0);
    ASSERT_TRUE(pair.client()
                    .exec({"iptables", "-I", "OUTPUT", "-p", "udp", "--dport", "9999", "-j", "NFQUEUE",
                           "--queue-num", std::to_string(kQueue)})
                    .success());

    pair.client().run([&] {
        Harness h;
        auto thread = NfqueueThread::start(h.shared());
        ASSERT_TRUE(thread) << thread.error().message();
        // Second binding of the same queue fails and says so.
        Harness other;
        auto second = NfqueueThread::start(other.shared());
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message().find("Failed to bind to queue 7"), std::string::npos);

        // Decide by payload: "allow-*" passes, anything else is dropped, "hold" never decided.
        std::vector<uint64_t> seqs;
        asio::co_spawn(
            h.io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 4; ++i) {
                    auto pkt = co_await h.packets->async_receive(asio::use_awaitable);
                    seqs.push_back(pkt.seq);
                    std::string body(pkt.payload.begin() + 28, pkt.payload.end());
                    if (body == "hold") continue;
                    PacketVerdict v;
                    v.seq = pkt.seq;
                    v.allowed = body.rfind("allow", 0) == 0;
                    h.verdicts->send(std::move(v));
                }
            },
            asio::detached);
        for (const char* msg : {"allow-1", "deny", "allow-2", "hold"}) {
            send_udp(NetnsPair::kServerV4, 9999, msg);
            ::usleep(20000);
        }
        h.io.run();
        auto got = receive_all(sink, 300);
        EXPECT_EQ(got, (std::vector<std::string>{"allow-1", "allow-2"}));
        EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(h.counters->packets_processed.load(), 4u);
        EXPECT_EQ(h.counters->allowed.load(), 2u);
        EXPECT_EQ(h.counters->dropped.load(), 1u);
        // A verdict for an unknown sequence number changes nothing.
        h.verdicts->send(PacketVerdict{99, true, {}, {}});
        thread->reset();  // clears running, drops "hold"
        EXPECT_TRUE(receive_all(sink, 200).empty());
        EXPECT_EQ(h.counters->allowed.load(), 2u);
        EXPECT_TRUE(h.packets->is_open() == false);
    });
    ::close(sink);
}
