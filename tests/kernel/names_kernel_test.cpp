// Names read the way the far side reads them, over both backends, IPv4 and
// IPv6: whatever spelling or ambiguity names a denied host never reaches
// the far side (an echo server records what reached it; the DNS server
// answers only what reached it), and the allowed spellings do.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/nfqueue/nfqueue_backend.hpp"
#include "support/backend_fixture.hpp"
#include "support/netns.hpp"
#include "support/queue_backend_harness.hpp"
#include "support/test_servers.hpp"
#include "util/os_error.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

// One datagram to the server's port 53 and its answer (empty when none came).
std::string udp_exchange(const std::string& server, const std::string& query) {
    const bool v6 = server.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len;
    if (!v6) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(53);
        ::inet_pton(AF_INET, server.c_str(), &a->sin_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(53);
        ::inet_pton(AF_INET6, server.c_str(), &a->sin6_addr);
        len = sizeof *a;
    }
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 800 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    char buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Deny one name, allow the rest by default.
std::shared_ptr<FakeRuleClient> deny_one_name() {
    auto c = std::make_shared<FakeRuleClient>();
    c->allow = {{"denied.test", false}, {"allowed.test", true}};
    c->default_allow = true;
    return c;
}


class NamesKernel : public BackendKernelTest, public ::testing::WithParamInterface<Backend> {
protected:
    std::unique_ptr<RunningBackend> start_backend() {
        return test::start_backend(GetParam(), backend_args(deny_one_name()));
    }
};

}  // namespace

TEST_P(NamesKernel, DeniedSpellingsNeverReachTheFarSideAndAllowedOnesDo) {
    struct Case {
        const char* what;
        std::string payload;
        bool reaches;
    };
    auto get = [](const std::string& target, const std::string& fields) {
        return "GET " + target + " HTTP/1.1\r\n" + fields + "User-Agent: t\r\n\r\n";
    };
    const std::vector<Case> cases = {
        {"absolute-form target", get("http://denied.test/", "Host: allowed.test\r\n"), false},
        {"two Host fields", get("/", "Host: allowed.test\r\nHost: denied.test\r\n"), false},
        {"trailing dot", get("/", "Host: denied.test.\r\n"), false},
        {"port", get("/", "Host: denied.test:80\r\n"), false},
        {"capitals, no space", get("/", "HOST:Denied.Test\r\n"), false},
        {"SNI with a trailing dot", client_hello({server_name({"denied.test."})}), false},
        {"two names in one server_name", client_hello({server_name({"allowed.test", "denied.test"})}), false},
        {"two server_name extensions",
         client_hello({server_name({"allowed.test"}), server_name({"denied.test"})}), false},
        {"allowed with its port", get("/", "Host: allowed.test:80\r\n"), true},
        {"allowed with a trailing dot", get("/", "Host: allowed.test.\r\n"), true},
        {"allowed absolute-form", get("http://allowed.test/x", "Host: allowed.test\r\n"), true},
        {"allowed without a space", get("/", "Host:allowed.test\r\n"), true},
        {"allowed in capitals", get("/", "HOST: Allowed.Test\r\n"), true},
        {"allowed SNI", client_hello({server_name({"Allowed.Test."})}), true},
    };
    pair_->client().run([&] {
        auto rb = start_backend();
        for (const char* server : {kServer, kServer6}) {
            const bool v6 = server == kServer6;
            // The first connection also waits for neighbour discovery; its SYN may need a retry.
            for (int i = 0; i < 3 && !tcp_exchange(server, 9, "").connected; ++i) {
            }
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(server) + ": " + c.what);
                // The echo server sends back what reached it.
                auto r = tcp_exchange(server, 7, c.payload, c.reaches || !v6 ? 2000 : 800);
                ASSERT_TRUE(r.connected) << errno_text(r.end_errno);
                if (c.reaches) {
                    EXPECT_EQ(r.received, c.payload);
                    continue;
                }
                EXPECT_EQ(r.received, "");
                EXPECT_EQ(r.end_errno, v6 ? EAGAIN : ECONNRESET);
            }
        }
        EXPECT_TRUE(rb->finish());
    });
}

TEST_P(NamesKernel, EveryDnsQuestionAndMessageDecides) {
    pair_->client().run([&] {
        auto rb = start_backend();
        for (const char* server : {kServer, kServer6}) {
            SCOPED_TRACE(server);
            const bool v6 = server == kServer6;
            // Two questions, the denied one second: answered by the redirect, not the server.
            const auto two = udp_exchange(server, dns_questions({"allowed.test", "denied.test"}));
            ASSERT_GE(two.size(), 4u);
            EXPECT_EQ(two.substr(2, 2), std::string("\x85\x80", 2)) << "the server answered";
            // No question, or bytes beyond the records: dropped.
            EXPECT_EQ(udp_exchange(server, dns_questions({})), "");
            EXPECT_EQ(udp_exchange(server, dns_questions({"allowed.test"}) + std::string(1, '\0')), "");
            const auto one = udp_exchange(server, dns_questions({"Allowed.Test"}));
            ASSERT_GE(one.size(), 4u);
            EXPECT_EQ(one.substr(2, 2), std::string("\x81\x80", 2));

            // Over TCP (the server echoes): each message is decided, in one
            // write or in two.
            const std::string ok = with_length(dns_questions({"allowed.test"}));
            const std::string bad = with_length(dns_questions({"denied.test"}));
            auto both = tcp_exchange(server, 53, ok + bad, v6 ? 800 : 2000);
            EXPECT_EQ(both.received, "");
            auto apart = tcp_exchange(server, 53, ok + bad, v6 ? 800 : 2000, std::nullopt, ok.size());
            EXPECT_EQ(apart.received.find(bad), std::string::npos);
            EXPECT_EQ(apart.end_errno, v6 ? EAGAIN : ECONNRESET);
            auto fine = tcp_exchange(server, 53, ok + ok + ok, 2000, std::nullopt, ok.size());
            EXPECT_EQ(fine.received, ok + ok + ok);
        }
        EXPECT_TRUE(rb->finish());
    });
}

TEST_P(NamesKernel, AFastOpenSynWithADeniedHelloIsRefusedAtOnce) {
    pair_->client().run([&] {
        // Data in the SYN without a cookie, in this namespace only.
        {
            std::ofstream f("/proc/sys/net/ipv4/tcp_fastopen");
            f << "5";
            if (!f) GTEST_SKIP() << "TCP Fast Open cannot be enabled in the namespace";
        }
        auto rb = start_backend();
        const std::string hello = client_hello({server_name({"denied.test"})});
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7);
        ::inet_pton(AF_INET, kServer, &a.sin_addr);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const auto t0 = std::chrono::steady_clock::now();
        // Blocks until the handshake ends: here, refused by the reset
        // answering the SYN that carried the hello.
        const ssize_t sent = ::sendto(fd, hello.data(), hello.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int err = errno;
        const auto took = std::chrono::steady_clock::now() - t0;
        ::close(fd);
        EXPECT_EQ(sent, -1);
        EXPECT_EQ(err, ECONNREFUSED);
        // A reset without ACK is ignored in SYN-SENT: the SYN would go again
        // after the 1 s retransmission time-out, and be refused again.
        EXPECT_LT(took, 900ms);
        EXPECT_GE(rb->backend().stats().dropped, 1u);
        EXPECT_TRUE(rb->finish());
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, NamesKernel, ::testing::Values(Backend::Nfqueue, Backend::Ebpf), backend_name);
