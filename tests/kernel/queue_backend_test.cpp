// The network backends end to end in network namespaces: the cases both
// backends share, run over each, and those of the "nfqueue" backend alone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/nfqueue/nfqueue_backend.hpp"
#include "backend/queue/nfqueue_socket.hpp"
#include "backend/queue/cgroup_scope.hpp"
#include "backend/queue/steering_rules.hpp"
#include "backend/queue/syn_recorder.hpp"
#include "support/netns.hpp"
#include "support/backend_fixture.hpp"
#include "support/queue_backend_harness.hpp"
#include "support/test_servers.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

BackendArgs make_args(std::shared_ptr<FakeRuleClient> client, std::vector<std::string> cgroups = {},
                      bool cache = false) {
    BackendArgs a = backend_args(std::move(client));
    a.options.cache_enabled = cache;
    a.options.target_cgroups = std::move(cgroups);
    return a;
}

std::unique_ptr<RunningBackend> start(BackendArgs args) { return start_backend(Backend::Nfqueue, std::move(args)); }

// What a first payload met: passed to its server, or denied (a reset over
// IPv4; over IPv6 no answer is forged and the segments are dropped).
struct Expect {
    const char* what;
    uint16_t port;
    std::string payload;
    bool allowed;
    std::vector<size_t> splits;
};

void check_exchange(const std::string& server, const Expect& e, size_t split) {
    SCOPED_TRACE(server + " " + e.what + " split at " + std::to_string(split));
    const bool v6 = server.find(':') != std::string::npos;
    auto r = tcp_exchange(server, e.port, e.payload, e.allowed || !v6 ? 2000 : 800, std::nullopt, split);
    ASSERT_TRUE(r.connected);
    if (e.allowed) {
        if (e.port == 80) EXPECT_NE(r.received.find("200 OK"), std::string::npos) << r.received;
        if (e.port == 53) EXPECT_EQ(r.received, e.payload);
        if (e.port == 443) EXPECT_FALSE(r.received.empty());
        return;
    }
    EXPECT_EQ(r.received.find("200 OK"), std::string::npos);
    if (e.port != 80) EXPECT_EQ(r.received, "");
    EXPECT_EQ(r.end_errno, v6 ? EAGAIN : ECONNRESET);
}

// Rules that deny one name and allow the address it lives on.
std::shared_ptr<FakeRuleClient> name_denied_address_allowed() {
    auto c = default_rules();
    c->allow[kServer] = true;
    c->allow[kServer6] = true;
    return c;
}

// Splits inside the TLS record header, the handshake header, the request
// line and the Host line, and between a DNS message and its length.
std::vector<Expect> split_cases() {
    return {
        {"ClientHello allowed", 443, make_client_hello("tls-allowed.test"), true, {1, 5, 9, 60}},
        {"ClientHello denied", 443, make_client_hello("denied.test"), false, {1, 5, 9, 60}},
        {"HTTP allowed", 80, http_request("allowed.test"), true, {2, 10, 24}},
        {"HTTP denied", 80, http_request("denied.test"), false, {2, 10, 24}},
        {"DNS over TCP allowed", 53, dns_over_tcp("allowed.test"), true, {1, 2, 14}},
        {"DNS over TCP denied", 53, dns_over_tcp("denied.test"), false, {1, 2, 14}},
    };
}

// The cases of the "nfqueue" backend alone.
class NfqueueBackendKernel : public BackendKernelTest {};

// The cases both backends share, run over each: the "ebpf" backend serves
// its queue through the same path, with the classifier on the client's link.
class QueueBackendKernel : public BackendKernelTest, public ::testing::WithParamInterface<Backend> {
protected:
    std::unique_ptr<RunningBackend> start_backend(BackendArgs args) {
        return test::start_backend(GetParam(), std::move(args));
    }
};

// A blocking TCP connection to addr (IPv4 or IPv6 text), from local_port
// when not 0; -1 on failure.
int connect_tcp(const std::string& addr, uint16_t port, uint16_t local_port = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (addr.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local_port != 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage local{};
        local.ss_family = ss.ss_family;
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(local_port);
        else
            reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(local_port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
            ::close(fd);
            return -1;
        }
    }
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Packets counted by the OUTPUT rule whose `-S` text holds `needle` (and `also`).
uint64_t rule_packets(const char* program, const std::string& needle, const std::string& also = "") {
    std::istringstream in(run_command({program, "-v", "-S", "OUTPUT"})->stdout_text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) == std::string::npos || line.find(also) == std::string::npos) continue;
        auto c = line.find(" -c ");
        if (c != std::string::npos) return std::stoull(line.substr(c + 4));
    }
    return 0;
}

// An HTTP request for `host` from local_port; what came back before the
// end. The connection ends with a reset, leaving no TIME_WAIT behind, so the
// next one can use the same ports at once.
std::string http_from(const std::string& server, uint16_t local_port, const std::string& host) {
    int fd = connect_tcp(server, 80, local_port);
    if (fd < 0) return "(no connection)";
    const std::string req = http_request(host);
    std::string got;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
            if (got.find("\r\n\r\n") != std::string::npos) break;
        }
    }
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    return got;
}

}  // namespace

TEST_P(QueueBackendKernel, ANewConnectionOnTheSamePortsIsDecidedAfresh) {
    pair_->client().run([&] {
        auto rbp = start_backend(make_args(default_rules()));
        auto& rb = *rbp;
        // Each connection's verdict is its own, though the queue never sees
        // the SYN that tells one connection from the next.
        for (const char* server : {kServer, kServer6}) {
            SCOPED_TRACE(server);
            const uint16_t port = 41234;
            EXPECT_NE(http_from(server, port, "allowed.test").find("200 OK"), std::string::npos);
            const std::string denied = http_from(server, port, "denied.test");
            EXPECT_EQ(denied.find("200 OK"), std::string::npos) << denied;
            EXPECT_NE(http_from(server, port, "allowed.test").find("200 OK"), std::string::npos);
        }
        EXPECT_TRUE(rb.finish());
    });
}

TEST_P(QueueBackendKernel, DecidedConnectionsAreNoLongerQueued) {
    pair_->client().run([&] {
        auto rules = default_rules();
        rules->allow[kServer] = true;
        rules->allow[kServer6] = true;
        auto rbp = start_backend(make_args(rules));
        auto& rb = *rbp;
        for (const char* server : {kServer, kServer6}) {
            SCOPED_TRACE(server);
            const char* program = std::string_view(server) == kServer ? "iptables" : "ip6tables";
            // Before the verdict, only segments that carry payload are queued:
            // the handshake's last ACK is not.
            const char* with_payload = "6 0 0 0\" -c ";  // the TCP queue rule, its bytecode's end
            const char* queued_rule = "-j NFQUEUE";
            const uint64_t established = rule_packets(program, with_payload, queued_rule);
            int fd = connect_tcp(server, 9);
            ASSERT_GE(fd, 0);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(rule_packets(program, with_payload, queued_rule), established);
            ASSERT_EQ(::send(fd, "=", 1, MSG_NOSIGNAL), 1);  // the deciding segment
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(rule_packets(program, with_payload, queued_rule), established + 1);
            const uint64_t queued = rb.backend().stats().packets_processed;
            const uint64_t passed = rule_packets(program, "connmark --mark 0x10000000/0x30000000");
            std::vector<char> chunk(1 << 20, 'x');
            for (int i = 0; i < 32; ++i) ASSERT_EQ(::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), ssize_t(chunk.size()));
            ::shutdown(fd, SHUT_WR);
            char b;
            while (::recv(fd, &b, 1, 0) > 0) {
            }
            ::close(fd);
            // Thousands of segments pass; IPv6 neighbour discovery during the
            // transfer may still be queued, which is not this connection.
            EXPECT_LE(rb.backend().stats().packets_processed, queued + 2)
                << "a decided connection still reaches the queue";
            EXPECT_GT(rule_packets(program, "connmark --mark 0x10000000/0x30000000"), passed + 10);
        }

        EXPECT_TRUE(rb.finish());
    });
}

TEST_F(NfqueueBackendKernel, DeniedConnectionsStayDeniedWithoutBeingQueued) {
    pair_->client().run([&] {
        auto rbp = start(make_args(default_rules()));  // the bare address is denied
        auto& rb = *rbp;
        // With the forged resets kept from the client, its retransmissions
        // and further data are dropped ahead of the queue, never reaching
        // the server. Over IPv4 the forged reset closes the connection's
        // conntrack entry, and the kernel may track the retransmissions
        // afresh: their data is then queued and denied again.
        for (const char* program : {"iptables", "ip6tables"})
            ASSERT_TRUE(run_command({program, "-I", "INPUT", "-p", "tcp", "--tcp-flags", "RST", "RST", "-j", "DROP"})
                            ->success());
        for (const char* server : {kServer, kServer6}) {
            SCOPED_TRACE(server);
            const char* program = std::string_view(server) == kServer ? "iptables" : "ip6tables";
            int fd = connect_tcp(server, 7);
            ASSERT_GE(fd, 0);
            timeval tv{0, 200 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ASSERT_EQ(::send(fd, "denied\n", 7, MSG_NOSIGNAL), 7);
            std::this_thread::sleep_for(100ms);
            const auto before = rb.backend().stats();
            const uint64_t dropped = rule_packets(program, "connmark --mark 0x20000000/0x30000000");
            (void)::send(fd, "more", 4, MSG_NOSIGNAL);
            char buf[64];
            for (int i = 0; i < 5; ++i) EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "the echo server got data";
            ::close(fd);
            // IPv6 neighbour discovery meanwhile may still be queued, which
            // is not this connection.
            if (server == kServer6) EXPECT_LE(rb.backend().stats().packets_processed, before.packets_processed + 1);
            EXPECT_GT(rule_packets(program, "connmark --mark 0x20000000/0x30000000"), dropped);
        }
        for (const char* program : {"iptables", "ip6tables"})
            (void)run_command({program, "-D", "INPUT", "-p", "tcp", "--tcp-flags", "RST", "RST", "-j", "DROP"});
        EXPECT_TRUE(rb.finish());
    });
}

TEST_P(QueueBackendKernel, DecidesHttpTlsAndOtherTcpByTheirNames) {
    pair_->client().run([&] {
        auto rules = default_rules();
        auto rbp = start_backend(make_args(rules));
        auto& rb = *rbp;
        ASSERT_FALSE(rb.ended_early().has_value());

        auto ok = tcp_exchange(kServer, 80, http_request("allowed.test"));
        EXPECT_NE(ok.received.find("200 OK"), std::string::npos) << ok.received;
        EXPECT_EQ(ok.end_errno, 0);

        // A denied Host gets the 403 answer with the rejection message, then a reset.
        auto denied = tcp_exchange(kServer, 80, http_request("denied.test"));
        EXPECT_TRUE(denied.connected);
        EXPECT_EQ(denied.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << denied.received;
        EXPECT_NE(denied.received.find("Blocked by the test"), std::string::npos);
        EXPECT_EQ(denied.end_errno, ECONNRESET);

        // Denied traffic that is not HTTP gets a reset.
        auto echo = tcp_exchange(kServer, 7, "ping\n");
        EXPECT_TRUE(echo.connected);
        EXPECT_EQ(echo.received, "");
        EXPECT_EQ(echo.end_errno, ECONNRESET);

        // TLS by server name, also when the ClientHello spans several segments.
        auto tls_ok = tcp_exchange(kServer, 443, make_client_hello("tls-allowed.test"));
        EXPECT_FALSE(tls_ok.received.empty());
        auto tls_denied = tcp_exchange(kServer, 443, make_client_hello("denied.test"));
        EXPECT_TRUE(tls_denied.received.empty());
        EXPECT_EQ(tls_denied.end_errno, ECONNRESET);
        auto big = make_client_hello("tls-allowed.test", 3000);
        ASSERT_GT(big.size(), 3000u);
        auto split = tcp_exchange(kServer, 443, big, 2000, std::nullopt, 700);
        EXPECT_FALSE(split.received.empty()) << "split ClientHello decided without its name";

        // The agent's own sockets carry the mark the rules exempt.
        auto marked = tcp_exchange(kServer, 7, "mine", 2000, 0x4b41u);
        EXPECT_EQ(marked.received, "mine");

        auto s = rb.backend().stats();
        EXPECT_GT(s.packets_processed, 0u);
        EXPECT_GT(s.allowed, 0u);
        EXPECT_GT(s.dropped, 0u);
        EXPECT_TRUE(rb.finish());
    });
}

TEST_P(QueueBackendKernel, DeniedDnsQueriesAreAnsweredWithTheRedirect) {
    pair_->client().run([&] {
        auto rbp = start_backend(make_args(default_rules()));
        auto& rb = *rbp;
        for (const char* server : {kServer, kServer6}) {
            SCOPED_TRACE(server);
            auto a = dns_query(server, "denied.test", 1);
            ASSERT_TRUE(a.answered);
            EXPECT_EQ(a.rcode, 0);
            EXPECT_EQ(a.addresses, std::vector<std::string>{"127.127.127.127"});
            EXPECT_EQ(a.ttl, 1u);
            auto aaaa = dns_query(server, "denied.test", 28);
            ASSERT_TRUE(aaaa.answered);
            EXPECT_EQ(aaaa.rcode, 0);
            EXPECT_EQ(aaaa.answers, 0);
            // An allowed name reaches the real resolver.
            auto real = dns_query(server, "allowed.test", 1);
            EXPECT_EQ(real.addresses, std::vector<std::string>{kServer});
        }
        EXPECT_TRUE(rb.finish());
    });
}

TEST_P(QueueBackendKernel, Ipv6ConnectionsAreDecided) {
    pair_->client().run([&] {
        auto rbp = start_backend(make_args(default_rules()));
        auto& rb = *rbp;
        auto ok = tcp_exchange(kServer6, 80, http_request("allowed.test"));
        EXPECT_NE(ok.received.find("200 OK"), std::string::npos);
        // No answer is forged over IPv6 TCP: the request is dropped.
        auto denied = tcp_exchange(kServer6, 80, http_request("denied.test"), 800);
        EXPECT_TRUE(denied.connected);
        EXPECT_EQ(denied.received, "");
        EXPECT_EQ(denied.end_errno, EAGAIN);
        EXPECT_TRUE(rb.finish());
    });
}

TEST_P(QueueBackendKernel, AWaitingDecisionHoldsOnlyItsOwnConnection) {
    pair_->client().run([&] {
        auto rules = default_rules();
        // The echo connection's destination is the server's address.
        rules->allow[kServer] = true;
        rules->slow_destination = kServer;
        rules->slow_delay = 700ms;
        auto rbp = start_backend(make_args(rules));
        auto& rb = *rbp;
        auto slow = std::async(std::launch::async, [] {
            // Closes its side after the echo so that the exchange ends.
            return tcp_exchange(kServer, 7, "slow\n", 4000);
        });
        std::this_thread::sleep_for(100ms);
        auto t0 = std::chrono::steady_clock::now();
        auto fast = tcp_exchange(kServer, 80, http_request("allowed.test"));
        auto fast_time = std::chrono::steady_clock::now() - t0;
        EXPECT_NE(fast.received.find("200 OK"), std::string::npos);
        EXPECT_LT(fast_time, 500ms);
        // A query decided by its name meanwhile is answered at once too.
        t0 = std::chrono::steady_clock::now();
        auto query = dns_query(kServer, "allowed.test", 1);
        EXPECT_EQ(query.addresses, std::vector<std::string>{kServer});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
        EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);  // still waiting for its decision
        EXPECT_EQ(slow.get().received, "slow\n");
        EXPECT_TRUE(rb.finish());
    });
}

TEST_F(NfqueueBackendKernel, RulesAreGoneAfterStopAndAfterACrashAndRestart) {
    pair_->client().run([&] {
        const auto v4 = run_command({"iptables", "-S"})->stdout_text;
        const auto v6 = run_command({"ip6tables", "-S"})->stdout_text;
        {
            auto rbp = start(make_args(default_rules()));
        auto& rb = *rbp;
            EXPECT_NE(run_command({"iptables", "-S"})->stdout_text, v4);
            EXPECT_TRUE(rb.finish());
            EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, v4);
            EXPECT_EQ(run_command({"ip6tables", "-S"})->stdout_text, v6);
        }
        // A run that dies leaves its rules behind ...
        {
            auto rec = SynRecorder::load(SteeringHost{}.bpf_pin_dir);
            ASSERT_TRUE(rec) << rec.error();
            ASSERT_TRUE(install_nfqueue_rules({}, 100, SteeringHost{}, {(*rec)->program_pin(), {}}));
        }
        const auto crashed = run_command({"iptables", "-S"})->stdout_text;
        {
            // ... the next run takes them over without stacking a second copy.
            auto rbp = start(make_args(default_rules()));
        auto& rb = *rbp;
            EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, crashed);
            EXPECT_NE(tcp_exchange(kServer, 80, http_request("allowed.test")).received.find("200 OK"),
                      std::string::npos);
            // Released without stop: the drop removes the rules.
            EXPECT_TRUE(rb.finish(/*call_stop=*/false));
            rb.release();
        }
        EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, v4);
        EXPECT_EQ(run_command({"ip6tables", "-S"})->stdout_text, v6);
    });
}

// The restore programs as a kernel refusing one extension would run them:
// a transaction that uses it fails at its line, as iptables-restore reports.
SteeringHost refusing(const std::string& extension) {
    const std::string target = extension == "mark" ? "MARK" : "CONNMARK";
    SteeringHost host;
    host.run_input = [extension, target](const std::vector<std::string>& argv, const std::string& input) {
        size_t line = 0, pos = 0;
        while (pos < input.size()) {
            const size_t end = input.find('\n', pos);
            const std::string text = input.substr(pos, end - pos);
            ++line;
            if (text.rfind("-I ", 0) == 0 && (text.find(" -m " + extension + " ") != std::string::npos ||
                                               text.find(" -j " + target + " ") != std::string::npos)) {
                CommandOutput out;
                out.status = 1;
                out.stderr_text = argv[0] + ": line " + std::to_string(line) + " failed: Extension " + extension +
                                  " revision 0 not supported, missing kernel module?\n";
                return Result<CommandOutput>(out);
            }
            pos = end + 1;
        }
        return run_command_with_input(argv, input);
    };
    return host;
}

// Where connmark (and then mark) is refused, nothing settles in conntrack:
// every segment crosses to the queue, where the connection table decides
// later segments by their connection, and the agent's own traffic still
// passes (ahead of the queue, or in it by its mark).
TEST_F(NfqueueBackendKernel, FilteringHoldsWhereConnmarkOrMarkIsRefused) {
    for (const std::string refused : {"connmark", "mark"}) {
        SCOPED_TRACE(refused);
        pair_->client().run([&] {
            auto backend = std::make_unique<NfqueueBackend>(make_args(name_denied_address_allowed()), refusing(refused));
            auto* raw = backend.get();
            RunningBackend rb(std::move(backend), [raw] { return raw->serving(); });
            ASSERT_FALSE(rb.ended_early());
            const std::string v4 = run_command({"iptables", "-S", "OUTPUT"})->stdout_text;
            EXPECT_EQ(v4.find("connmark"), std::string::npos) << v4;
            EXPECT_EQ(v4.find("-m bpf"), std::string::npos) << v4;
            EXPECT_EQ(v4.find("-m mark --mark 0x4b41/0x4b41 -j ACCEPT") != std::string::npos, refused == "connmark")
                << v4;
            for (const auto& e : split_cases())
                for (size_t split : e.splits) check_exchange(kServer, e, split);
            // An allowed connection keeps working segment after segment, each
            // one decided by its connection: a body sent after the request.
            int fd = connect_tcp(kServer, 7);
            ASSERT_GE(fd, 0);
            for (int i = 0; i < 5; ++i) {
                const std::string chunk = "chunk " + std::to_string(i) + "\n";
                ASSERT_EQ(::send(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
                char buf[64];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                ASSERT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), chunk);
            }
            ::close(fd);
            // The agent's own traffic passes to a denied destination.
            auto marked = tcp_exchange(kServer, 7, "mine", 2000, 0x4b41u);
            EXPECT_EQ(marked.received, "mine");
            EXPECT_TRUE(rb.finish());
        });
    }
}

// An administrator's rule adding a bit of its own to every packet leaves
// the agent's own traffic exempt, and the rest decided as before.
TEST_F(NfqueueBackendKernel, OwnTrafficStaysExemptBesideAnAdministratorsMark) {
    pair_->client().run([&] {
        ASSERT_TRUE(run_command({"iptables", "-t", "mangle", "-A", "OUTPUT", "-j", "MARK", "--set-xmark", "0x2/0x2"})
                        ->success());
        auto rbp = start(make_args(default_rules()));
        auto& rb = *rbp;
        const uint64_t queued_before = rb.backend().stats().packets_processed;
        auto marked = tcp_exchange(kServer, 7, "mine", 2000, 0x4b41u);
        EXPECT_EQ(marked.received, "mine");
        EXPECT_EQ(rb.backend().stats().packets_processed, queued_before) << "the agent's own packets were queued";
        auto denied = tcp_exchange(kServer, 7, "ping\n");
        EXPECT_EQ(denied.received, "");
        EXPECT_EQ(denied.end_errno, ECONNRESET);
        auto allowed = tcp_exchange(kServer, 80, http_request("allowed.test"));
        EXPECT_NE(allowed.received.find("200 OK"), std::string::npos);
        EXPECT_TRUE(rb.finish());
        (void)run_command({"iptables", "-t", "mangle", "-D", "OUTPUT", "-j", "MARK", "--set-xmark", "0x2/0x2"});
    });
}

TEST_F(NfqueueBackendKernel, RunFailsWhenTheQueueCannotBeBound) {
    pair_->client().run([&] {
        const auto v4 = run_command({"iptables", "-S"})->stdout_text;
        auto holder = NfqueueSocket::open();
        ASSERT_TRUE(holder);
        ASSERT_TRUE((*holder)->bind(100));
        auto rbp = start(make_args(default_rules()));
        auto& rb = *rbp;
        auto r = rb.ended_early();
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message().rfind("Failed to initialize backend: Failed to bind to queue 100", 0), 0u)
            << r->error().message();
        // No rule was left steering packets to a queue nobody serves.
        EXPECT_EQ(run_command({"iptables", "-S"})->stdout_text, v4);
    });
}

TEST_F(NfqueueBackendKernel, CgroupScopedRulesLeaveOtherProcessesAlone) {
    std::ifstream mi("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(mi)), {});
    auto mount = find_cgroup2_mount(text);
    if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy mounted";
    std::string dir = *mount + "/korvane-nfq-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    struct Cleanup {
        std::string d, root;
        ~Cleanup() {
            std::ofstream(root + "/cgroup.procs") << ::getpid();
            ::rmdir(d.c_str());
        }
    } cleanup{dir, *mount};
    auto original = [&] {
        std::ifstream f("/proc/self/cgroup");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("0::", 0) == 0) return *mount + line.substr(3);
        return *mount;
    }();
    cleanup.root = original;

    pair_->client().run([&] {
        auto rbp = start(make_args(default_rules(), {dir}));
        auto& rb = *rbp;
        ASSERT_FALSE(rb.ended_early().has_value());
        // Outside the cgroup: not steered, so a denied name passes.
        auto outside = tcp_exchange(kServer, 80, http_request("denied.test"));
        EXPECT_NE(outside.received.find("200 OK"), std::string::npos);
        // Sockets made while the process is in the cgroup are steered and decided.
        std::ofstream(dir + "/cgroup.procs") << ::getpid();
        auto inside = tcp_exchange(kServer, 80, http_request("denied.test"));
        std::ofstream(original + "/cgroup.procs") << ::getpid();
        EXPECT_EQ(inside.received.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << inside.received;
        EXPECT_TRUE(rb.finish());
    });
}

TEST_P(QueueBackendKernel, CachedVerdictsAnswerLaterConnectionsAtOnce) {
    pair_->client().run([&] {
        auto rbp = start_backend(make_args(default_rules(), {}, /*cache=*/true));
        for (int i = 0; i < 3; ++i) {
            // A destination denied without a name is in the classifier's
            // map after the first time: "ebpf" drops its SYN in the kernel.
            const bool in_kernel = GetParam() == Backend::Ebpf && i > 0;
            auto echo = tcp_exchange(kServer, 7, "ping\n", in_kernel ? 800 : 2000);
            if (in_kernel)
                EXPECT_FALSE(echo.connected) << i;
            else
                EXPECT_EQ(echo.end_errno, ECONNRESET) << i;
            auto ok = tcp_exchange(kServer, 80, http_request("allowed.test"));
            EXPECT_NE(ok.received.find("200 OK"), std::string::npos) << i;
        }
        EXPECT_TRUE(rbp->finish());
    });
}

TEST_P(QueueBackendKernel, SplitFirstPayloadsAreDecidedByTheirNames) {
    pair_->client().run([&] {
        // The address decided the other way: only the name gives the verdict expected.
        for (bool address_allowed : {true, false}) {
            auto rbp = start_backend(make_args(address_allowed ? name_denied_address_allowed() : default_rules(), {},
                                       /*cache=*/true));
            for (const char* server : {kServer, kServer6})
                for (const auto& e : split_cases())
                    if (e.allowed != address_allowed)
                        for (size_t split : e.splits) check_exchange(server, e, split);
            EXPECT_TRUE(rbp->finish());
        }
    });
}

TEST_P(QueueBackendKernel, NamesOnOneAddressAndPortKeepTheirOwnVerdicts) {
    pair_->client().run([&] {
        auto rbp = start_backend(make_args(name_denied_address_allowed(), {}, /*cache=*/true));
        const Expect ok{"allowed name", 80, http_request("allowed.test"), true, {}};
        const Expect bad{"denied name", 80, http_request("denied.test"), false, {}};
        for (const char* server : {kServer, kServer6}) {
            // Each order twice: the second round meets what the first left in the cache.
            for (int round = 0; round < 2; ++round) {
                check_exchange(server, ok, 0);
                check_exchange(server, bad, 0);
            }
            for (int round = 0; round < 2; ++round) {
                check_exchange(server, bad, 0);
                check_exchange(server, ok, 0);
            }
        }
        EXPECT_TRUE(rbp->finish());
    });
}

TEST_F(NfqueueBackendKernel, ARuleChangeReachesCachedDestinations) {
    pair_->client().run([&] {
        auto rules = name_denied_address_allowed();
        auto rbp = start(make_args(rules, {}, /*cache=*/true));
        const Expect echo_ok{"echo", 7, "ping\n", true, {}};
        const Expect echo_bad{"echo", 7, "ping\n", false, {}};
        const Expect name_ok{"allowed name", 80, http_request("allowed.test"), true, {}};
        const Expect name_bad{"allowed name", 80, http_request("allowed.test"), false, {}};
        for (const char* server : {kServer, kServer6}) {
            // Decided by the address and by a name, then cached; an allowed
            // entry in use would never expire.
            check_exchange(server, echo_ok, 0);
            check_exchange(server, echo_ok, 0);
            check_exchange(server, name_ok, 0);
            check_exchange(server, name_ok, 0);
        }
        // A long download is not cut by the change.
        auto long_one = std::async(std::launch::async, [] {
            return tcp_exchange(kServer, 7, std::string(4000, '='), 3000, std::nullopt, 1000);
        });
        std::this_thread::sleep_for(20ms);
        rules->set_rule(kServer, false);
        rules->set_rule(kServer6, false);
        rules->set_rule("allowed.test", false);
        for (const char* server : {kServer, kServer6}) {
            check_exchange(server, echo_bad, 0);
            check_exchange(server, name_bad, 0);
        }
        EXPECT_EQ(long_one.get().received.size(), 4000u);
        EXPECT_TRUE(rbp->finish());
    });
}

TEST_P(QueueBackendKernel, PacketsHeldForOneConnectionAreBounded) {
    pair_->client().run([&] {
        auto rules = default_rules();
        rules->allow[kServer] = true;
        rules->slow_destination = kServer;
        rules->slow_delay = 700ms;
        auto rbp = start_backend(make_args(rules));
        // One UDP flow sends 100 datagrams while its decision waits: 64 are
        // held and pass with its verdict, the rest are dropped and counted.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9999);
        ::inet_pton(AF_INET, kServer, &to.sin_addr);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(::sendto(fd, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        ::close(fd);
        std::this_thread::sleep_for(1500ms);
        auto s = rbp->backend().stats();
        EXPECT_EQ(s.dropped, 36u);
        EXPECT_GE(s.allowed, 64u);
        EXPECT_TRUE(rbp->finish());
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueBackendKernel, ::testing::Values(Backend::Nfqueue, Backend::Ebpf),
                         backend_name);
