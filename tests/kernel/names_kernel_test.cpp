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
#include "support/netns.hpp"
#include "support/nfqueue_harness.hpp"
#include "support/test_servers.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServer = NetnsPair::kServerV4;
constexpr const char* kServer6 = NetnsPair::kServerV6;

void put16(std::string& b, size_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
}

std::string dns_message(const std::vector<std::string>& names) {
    std::string q("\x12\x34\x01\x00", 4);
    put16(q, names.size());
    q.append(6, '\0');
    for (const auto& name : names) {
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = std::min(name.find('.', start), name.size());
            q.push_back(static_cast<char>(dot - start));
            q.append(name, start, dot - start);
            start = dot + 1;
        }
        q.append("\x00\x00\x01\x00\x01", 5);
    }
    return q;
}

std::string over_tcp(const std::string& m) {
    std::string b;
    put16(b, m.size());
    return b + m;
}

// A ClientHello record with the given server_name extensions, each a list
// of host_name entries.
std::string client_hello(const std::vector<std::vector<std::string>>& server_names) {
    std::string body("\x03\x03", 2);
    body.append(32, '\xAB');
    body.push_back('\0');
    put16(body, 2);
    body.append("\x13\x01\x01\x00", 4);
    std::string exts;
    for (const auto& list : server_names) {
        std::string entries;
        for (const auto& n : list) {
            entries.push_back('\0');
            put16(entries, n.size());
            entries += n;
        }
        put16(exts, 0);
        put16(exts, entries.size() + 2);
        put16(exts, entries.size());
        exts += entries;
    }
    put16(body, exts.size());
    body += exts;
    std::string hs("\x01\x00", 2);
    put16(hs, body.size());
    hs += body;
    std::string rec("\x16\x03\x01", 3);
    put16(rec, hs.size());
    return rec + hs;
}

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

enum class Backend { Nfqueue, Ebpf };

class NamesKernel : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        pair_ = std::make_unique<NetnsPair>();
        servers_ = std::make_unique<TestServers>(pair_->server(), std::vector<std::string>{kServer, kServer6});
    }

    std::unique_ptr<RunningBackend> start_backend() {
        BackendArgs a;
        a.queue_num = 100;
        a.client = deny_one_name();
        a.options.dns_redirect = boost::asio::ip::make_address_v4("127.127.127.127");
        std::unique_ptr<FilterBackend> backend;
        std::function<bool()> ready;
        if (GetParam() == Backend::Nfqueue) {
            auto b = std::make_unique<NfqueueBackend>(std::move(a));
            ready = [raw = b.get()] { return raw->serving(); };
            backend = std::move(b);
        } else {
            a.interface = "kvc0";
            auto b = std::make_unique<EbpfBackend>(std::move(a));
            ready = [raw = b.get()] { return raw->serving(); };
            backend = std::move(b);
        }
        return std::make_unique<RunningBackend>(std::move(backend), std::move(ready));
    }

    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<TestServers> servers_;
};

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Nfqueue ? "nfqueue" : "ebpf";
}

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
        {"SNI with a trailing dot", client_hello({{"denied.test."}}), false},
        {"two names in one server_name", client_hello({{"allowed.test", "denied.test"}}), false},
        {"two server_name extensions", client_hello({{"allowed.test"}, {"denied.test"}}), false},
        {"allowed with its port", get("/", "Host: allowed.test:80\r\n"), true},
        {"allowed with a trailing dot", get("/", "Host: allowed.test.\r\n"), true},
        {"allowed absolute-form", get("http://allowed.test/x", "Host: allowed.test\r\n"), true},
        {"allowed without a space", get("/", "Host:allowed.test\r\n"), true},
        {"allowed in capitals", get("/", "HOST: Allowed.Test\r\n"), true},
        {"allowed SNI", client_hello({{"Allowed.Test."}}), true},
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
                ASSERT_TRUE(r.connected) << std::strerror(r.end_errno);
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
            const auto two = udp_exchange(server, dns_message({"allowed.test", "denied.test"}));
            ASSERT_GE(two.size(), 4u);
            EXPECT_EQ(two.substr(2, 2), std::string("\x85\x80", 2)) << "the server answered";
            // No question, or bytes beyond the records: dropped.
            EXPECT_EQ(udp_exchange(server, dns_message({})), "");
            EXPECT_EQ(udp_exchange(server, dns_message({"allowed.test"}) + std::string(1, '\0')), "");
            const auto one = udp_exchange(server, dns_message({"Allowed.Test"}));
            ASSERT_GE(one.size(), 4u);
            EXPECT_EQ(one.substr(2, 2), std::string("\x81\x80", 2));

            // Over TCP (the server echoes): each message is decided, in one
            // write or in two.
            const std::string ok = over_tcp(dns_message({"allowed.test"}));
            const std::string bad = over_tcp(dns_message({"denied.test"}));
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
        const std::string hello = client_hello({{"denied.test"}});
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
