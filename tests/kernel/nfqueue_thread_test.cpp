/*
 * Runs QueuePath against a real netfilter queue in the client namespace. One iptables rule sends
 * UDP to ports 9997–9999 to queue 7, and a PortClient decides by port. The test checks which
 * datagrams reach the server sockets, the counters, that a second binding of the same queue fails
 * with its message, and that resetting the path drops a held packet. Sinks and the rule come
 * first, then the path starts with an io_context thread; shutdown resets the path before releasing
 * the client and stopping the pool.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/queue/queue_path.hpp"
#include "support/netns.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
namespace asio = boost::asio;

namespace {

constexpr uint16_t kQueue = 7;

// Both a socket and a bind failure end as -1.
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

// Fire and forget: the send result is ignored, so what arrived is judged at the sinks.
void send_udp(const char* addr, uint16_t port, const std::string& data) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// Collects datagrams until none arrives for quiet_ms, so each call waits at least that long.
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

// Decides by destination port: 9999 allowed, 9998 denied, and 9997 waits
// (a script rule, off the queue thread) until the test releases it.
class PortClient final : public DecisionClient {
public:
    // Atomic because check_access spins on it on another thread while the test thread sets it.
    std::atomic<bool> released{false};

    bool has_cached_rules() override { return true; }
    std::optional<RuleDecision> check_access(std::string_view, std::optional<uint16_t> port, std::string_view,
                                             Scripts scripts) override {
        // A port of nullopt never equals 9997, so only that port defers or waits.
        if (port == 9997) {
            if (scripts == Scripts::Defer) return std::nullopt;
            while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only 9999 is allowed; 9998 and a released 9997 are denied.
        return RuleDecision{std::nullopt, std::nullopt, port == 9999};
    }
    std::optional<RuleDecision> check_dns_query(std::string_view, Scripts) override { return RuleDecision{}; }
    std::optional<bool> check_dns_redirect(std::string_view, Scripts) override { return false; }
    bool has_ws_url() const override { return false; }
    asio::awaitable<Expected<ServiceDecision, AccessRequestError>> request_access(std::string, std::optional<uint16_t>,
                                                                                std::string) override {
        co_return Unexpected(AccessRequestError{"Connection lost"});
    }
};

// The bind_failed text, with the queue number filled in, is what the second start's error is
// matched against.
constexpr QueueTexts kTexts{.log_target = "backend::nfqueue",
                            .open_failed = "open {}",
                            .bind_failed = "Failed to bind to queue {} in thread: {}",
                            .bound = nullptr,
                            .recv_error = "recv {}",
                            .too_many_pending = "pending {}",
                            .verdict_failed = "verdict {}",
                            .exiting = nullptr,
                            .parse = nullptr};

// Each call without an argument gets its own client; unknown cases fall back to Deny.
BackendArgs port_args(std::shared_ptr<PortClient> client = std::make_shared<PortClient>()) {
    BackendArgs a;
    a.queue_num = kQueue;
    a.client = std::move(client);
    a.options.fallback_policy = Policy::Deny;
    return a;
}

}  // namespace

TEST(QueuePath, VerdictsReachTheKernelAndPendingPacketsAreDroppedAtTheEnd) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    NetnsPair pair;
    int sinks[3] = {-1, -1, -1};  // ports 9997, 9998, 9999
    pair.server().run([&] {
        for (int i = 0; i < 3; ++i) sinks[i] = udp_socket_bound(NetnsPair::kServerV4, static_cast<uint16_t>(9997 + i));
    });
    for (int fd : sinks) ASSERT_GE(fd, 0);
    // Only this bare rule is installed: no conntrack settling rules, so each decided packet is
    // queued a second time.
    ASSERT_TRUE(pair.client()
                    .exec({"iptables", "-I", "OUTPUT", "-p", "udp", "--dport", "9997:9999", "-j", "NFQUEUE",
                           "--queue-num", std::to_string(kQueue)})
                    .success());

    pair.client().run([&] {
        asio::io_context pool;
        // Keeps pool.run from returning while idle, until work.reset below.
        auto work = asio::make_work_guard(pool);
        std::thread runner([&] { pool.run(); });
        auto client = std::make_shared<PortClient>();
        auto args = port_args(client);
        QueueBackendState state(args);
        auto path = QueuePath::start({&state, &kTexts, pool.get_executor(), nullptr});
        ASSERT_TRUE(path) << path.error().message();
        // Second binding of the same queue fails and says so.
        auto other_args = port_args();
        QueueBackendState other(other_args);
        auto second = QueuePath::start({&other, &kTexts, pool.get_executor(), nullptr});
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message().find("Failed to bind to queue 7"), std::string::npos);

        // Order matters only for the expected list at the allowed sink.
        send_udp(NetnsPair::kServerV4, 9999, "allow-1");
        send_udp(NetnsPair::kServerV4, 9998, "deny");
        send_udp(NetnsPair::kServerV4, 9999, "allow-2");
        send_udp(NetnsPair::kServerV4, 9997, "hold");
        EXPECT_EQ(receive_all(sinks[2], 300), (std::vector<std::string>{"allow-1", "allow-2"}));
        EXPECT_TRUE(receive_all(sinks[1], 50).empty());
        // A decided packet settles its flow: without the rules that settle
        // it here, it comes back once carrying its verdict in its mark, and
        // is given that verdict again without a decision.
        EXPECT_EQ(state.counters->packets_processed.load(), 4u + 3u);
        EXPECT_EQ(state.counters->allowed.load(), 2u * 2u);
        EXPECT_EQ(state.counters->dropped.load(), 1u * 2u);
        path->reset();  // clears running, drops "hold"
        EXPECT_FALSE(state.running->load());
        EXPECT_TRUE(receive_all(sinks[0], 200).empty());
        EXPECT_EQ(state.counters->allowed.load(), 4u);
        // Lets a check_access call still spinning on port 9997 return, so the pool's thread can
        // finish and runner.join does not hang.
        client->released = true;
        work.reset();
        pool.stop();
        runner.join();
    });
    for (int fd : sinks) ::close(fd);
}
