// The ways a denied name can reach a server, over both backends, IPv4 and
// IPv6, through a router to a far side whose links verify checksums. The
// rules deny `denied.test` above an allow of the far side's address, with a
// default allow, so only a decision by name stops it. The far side records
// what its application received: `denied.test` never reaches it, and the
// request naming `allowed.test`, sent the ordinary way, still does.
//
// Some paths need nothing but a socket (a request a server reads in another
// shape, a name in another form); the others need CAP_NET_RAW: segments
// written on the socket's own tuple that the server drops while the agent
// would read them, bytes ahead of the stream, a segment conntrack calls
// INVALID. For each of those, a control without the agent shows first that
// the server really drops (or really takes) the segment.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>
#include <utility>

#include "backend/mod/client_adapter.hpp"
#include "korvane_client/client.hpp"
#include "support/backend_fixture.hpp"
#include "support/netns.hpp"
#include "support/raw_tcp.hpp"
#include "support/test_servers.hpp"
#include "support/tls_client.hpp"
#include "util/os_error.hpp"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kStreamPort = 8080;
constexpr uint16_t kTlsPort = 8443;
// How long an allowed request may take to arrive, and how long the far side
// is watched for one that must not.
constexpr auto kArrives = 2000ms;
constexpr auto kStaysAway = 600ms;

LocalRule rule(std::string pattern, Policy action, std::int32_t priority) {
    LocalRule r;
    r.name = pattern;
    r.action = action;
    r.destination_pattern = std::move(pattern);
    r.priority = priority;
    return r;
}

// `denied` denied by name, `allowed.test` allowed, the far side's addresses
// allowed below them, everything else allowed by default.
std::shared_ptr<backend::DecisionClient> rules_denying(const std::string& denied) {
    auto client = KorvaneClient::new_local_only({rule(denied, Policy::Deny, 100), rule("allowed.test", Policy::Allow, 100),
                                                 rule(kServer, Policy::Allow, 10), rule(kServer6, Policy::Allow, 10)},
                                                Policy::Allow, std::nullopt);
    return backend::make_decision_client(client);
}

uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

void write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string request_for(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

// A connection to the far side, closed with the object.
struct Connection {
    int fd = -1;
    uint16_t port = 0;
    std::optional<Handshake> handshake;  // when captured
    Connection() = default;
    Connection(Connection&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port), handshake(o.handshake) {}
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
};

class DeniedNamePaths : public BackendKernelTest, public ::testing::WithParamInterface<std::tuple<Backend, bool>> {
protected:
    void SetUp() override {
        path_ = NetnsPair::Path::Routed;
        BackendKernelTest::SetUp();
        if (IsSkipped()) return;
        if (auto why = pair_->verify_checksums_towards_server(); !why.empty()) GTEST_SKIP() << why;
        const std::vector<std::string> addresses{kServer, kServer6};
        far_ = std::make_unique<RecordingServer>(pair_->server(), addresses, kStreamPort);
        far_tls_ = std::make_unique<RecordingServer>(pair_->server(), addresses, kTlsPort, RecordingServer::Kind::Tls);
        // The first exchange through the router also resolves its neighbours.
        pair_->client().run([&] {
            for (int i = 0; i < 3; ++i) {
                Connection c = connect_to(kStreamPort);
                if (c.fd >= 0) break;
            }
        });
    }

    bool v6() const { return std::get<1>(GetParam()); }
    const char* server() const { return v6() ? kServer6 : kServer; }

    std::unique_ptr<RunningBackend> start_agent(const std::string& denied = "denied.test") {
        auto rb = test::start_backend(std::get<0>(GetParam()), backend_args(rules_denying(denied)));
        if (auto early = rb->ended_early()) ADD_FAILURE() << "the backend did not start";
        return rb;
    }

    // A connected socket to the far side; with `capture`, its handshake as
    // the client's link carried it.
    Connection connect_to(uint16_t port, bool capture = false) const {
        std::optional<HandshakeCapture> cap;
        if (capture) cap.emplace("kvc0");
        Connection c;
        c.fd = tcp_connect(server(), port, 1000);
        if (c.fd < 0) return c;
        c.port = local_port(c.fd);
        if (cap) c.handshake = cap->handshake_of(c.fd, 1000ms);
        return c;
    }

    // Whether the far side's application came to hold `text` from `c`.
    bool far_got(const Connection& c, const std::string& text, std::chrono::milliseconds within) const {
        return far_->received_within(c.port, text, within);
    }

    std::unique_ptr<RecordingServer> far_;
    std::unique_ptr<RecordingServer> far_tls_;
};

std::string param_name(const ::testing::TestParamInfo<std::tuple<Backend, bool>>& info) {
    return backend_name({std::get<0>(info.param), info.index}) + (std::get<1>(info.param) ? "_ipv6" : "_ipv4");
}

}  // namespace

TEST_P(DeniedNamePaths, RequestsAServerReadsInAnotherShapeAreDecidedByTheirName) {
    struct Shape {
        const char* what;
        std::string before;  // bytes ahead of the request line
        std::string method;
    };
    const std::vector<Shape> shapes = {
        {"an empty line first", "\r\n", "GET"},
        {"two empty lines first", "\r\n\r\n", "GET"},
        {"a bare line feed first", "\n", "GET"},
        {"a method outside the usual nine", "", "PROPFIND"},
    };
    pair_->client().run([&] {
        auto rb = start_agent();
        for (const auto& shape : shapes) {
            for (const std::string host : {"denied.test", "allowed.test"}) {
                SCOPED_TRACE(std::string(shape.what) + ", " + host);
                const std::string payload = shape.before + shape.method + " / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
                Connection c = connect_to(kStreamPort);
                ASSERT_GE(c.fd, 0) << errno_text(errno);
                write_all(c.fd, payload);
                if (host == "allowed.test")
                    EXPECT_TRUE(far_got(c, payload, kArrives));
                else
                    EXPECT_FALSE(far_got(c, "denied.test", kStaysAway)) << "the far side read the denied name";
            }
        }
        EXPECT_TRUE(rb->finish());
    });
}

TEST_P(DeniedNamePaths, AClientHelloInARecordOfVersionThreeZeroIsDecidedByItsName) {
    pair_->client().run([&] {
        auto rb = start_agent();
        for (const std::string sni : {"denied.test", "allowed.test"}) {
            SCOPED_TRACE(sni);
            Connection c = connect_to(kTlsPort);
            ASSERT_GE(c.fd, 0) << errno_text(errno);
            const bool allowed = sni == "allowed.test";
            const bool done = tls_handshake_on(c.fd, sni, 0x0300, allowed ? 3000 : 800);
            const auto saw = [&](const RecordingServer::Connection& r) {
                return std::find(r.server_names.begin(), r.server_names.end(), sni) != r.server_names.end();
            };
            if (allowed) {
                EXPECT_TRUE(done);
                EXPECT_TRUE(far_tls_->wait_for(
                    c.port, [&](const auto& r) { return saw(r) && r.handshake_done; }, kArrives));
            } else {
                EXPECT_FALSE(far_tls_->wait_for(c.port, saw, kStaysAway)) << "the far side read the denied name";
                EXPECT_FALSE(done);
            }
        }
        EXPECT_TRUE(rb->finish());
    });
}

TEST_P(DeniedNamePaths, ANameInUnicodeAndItsAsciiFormAreOneName) {
    enum class Carrier { HttpHost, ServerName, DnsQuestion };
    struct Case {
        const char* rule;  // the name the rules deny
        const char* sent;  // the name on the wire
        Carrier carrier;
    };
    const std::string u_label = "b\xc3\xbc" "cher.test";  // bücher.test in UTF-8
    const std::string a_label = "xn--bcher-kva.test";
    const std::vector<Case> cases = {
        {u_label.c_str(), a_label.c_str(), Carrier::HttpHost},
        {u_label.c_str(), a_label.c_str(), Carrier::ServerName},
        {u_label.c_str(), a_label.c_str(), Carrier::DnsQuestion},
        {a_label.c_str(), u_label.c_str(), Carrier::HttpHost},
        {a_label.c_str(), u_label.c_str(), Carrier::ServerName},
        {a_label.c_str(), u_label.c_str(), Carrier::DnsQuestion},
    };
    // Whether `name`, carried the case's way, reached the far side.
    auto reaches = [&](Carrier carrier, const std::string& name, std::chrono::milliseconds within) {
        switch (carrier) {
            case Carrier::HttpHost: {
                Connection c = connect_to(kStreamPort);
                if (c.fd < 0) return false;
                write_all(c.fd, request_for(name));
                return far_got(c, "Host: " + name + "\r\n", within);
            }
            case Carrier::ServerName: {
                Connection c = connect_to(kTlsPort);
                if (c.fd < 0) return false;
                (void)tls_handshake_on(c.fd, name, 0x0301, static_cast<int>(within.count()));
                return far_tls_->wait_for(
                    c.port,
                    [&](const auto& r) {
                        return std::find(r.server_names.begin(), r.server_names.end(), name) != r.server_names.end();
                    },
                    200ms);
            }
            case Carrier::DnsQuestion: {
                // Only the far side's server answers with its own address.
                const auto r = dns_query(server(), name, 1, static_cast<int>(within.count()));
                return r.answered && r.addresses == std::vector<std::string>{kServer};
            }
        }
        return false;
    };
    pair_->client().run([&] {
        for (const std::string denied : {u_label, a_label}) {
            auto rb = start_agent(denied);
            for (const auto& c : cases) {
                if (c.rule != denied) continue;
                static const char* const kCarrier[] = {"HTTP Host", "TLS server name", "DNS question"};
                SCOPED_TRACE(std::string("rule ") + c.rule + ", " + kCarrier[static_cast<int>(c.carrier)] + " " +
                             c.sent);
                EXPECT_FALSE(reaches(c.carrier, c.sent, kStaysAway)) << "the far side read the denied name";
                EXPECT_TRUE(reaches(c.carrier, "allowed.test", kArrives));
            }
            EXPECT_TRUE(rb->finish());
        }
    });
}

TEST_P(DeniedNamePaths, ASegmentTheServerDropsDoesNotDecideTheConnection) {
    struct Decoy {
        const char* what;
        std::function<void(RawSegment&, const Handshake&)> shape;
    };
    const std::vector<Decoy> decoys = {
        {"a wrong TCP checksum", [](RawSegment& s, const Handshake&) { s.bad_checksum = true; }},
        {"data wholly before the stream's first byte",
         [](RawSegment& s, const Handshake& hs) { s.seq = hs.isn + 1 - static_cast<uint32_t>(s.payload.size()); }},
        {"an MD5 signature option the SYN did not have",
         [](RawSegment& s, const Handshake&) { s.options += tcp_md5_option(); }},
        {"a timestamp far older than the SYN's",
         [](RawSegment& s, const Handshake& hs) {
             s.options = tcp_timestamps_option(*hs.tsval - 0x40000000u, *hs.peer_tsval);
         }},
        {"a TTL that ends at the router", [](RawSegment& s, const Handshake&) { s.ttl = 1; }},
    };
    const std::string decoy_request = request_for("allowed.test");
    const std::string request = request_for("denied.test");
    pair_->client().run([&] {
        // Without the agent: a well-formed segment is read, each decoy is not.
        {
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake) << "the handshake was not captured";
            ASSERT_TRUE(c.handshake->tsval && c.handshake->peer_tsval) << "the handshake agreed on no timestamps";
            ASSERT_TRUE(send_raw_segment(*c.handshake, first_segment(*c.handshake, c.fd, decoy_request)))
                << errno_text(errno);
            ASSERT_TRUE(far_got(c, decoy_request, kArrives)) << "a well-formed raw segment was not read";
        }
        for (const auto& d : decoys) {
            SCOPED_TRACE(d.what);
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake);
            RawSegment s = first_segment(*c.handshake, c.fd, decoy_request);
            d.shape(s, *c.handshake);
            ASSERT_TRUE(send_raw_segment(*c.handshake, s)) << errno_text(errno);
            ASSERT_FALSE(far_got(c, "allowed.test", kStaysAway)) << "the server read the decoy: it tests nothing";
        }

        auto rb = start_agent();
        for (const auto& d : decoys) {
            SCOPED_TRACE(d.what);
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake);
            RawSegment s = first_segment(*c.handshake, c.fd, decoy_request);
            d.shape(s, *c.handshake);
            ASSERT_TRUE(send_raw_segment(*c.handshake, s)) << errno_text(errno);
            write_all(c.fd, request);
            EXPECT_FALSE(far_got(c, "denied.test", kStaysAway)) << "the far side read the denied name";
        }
        Connection ok = connect_to(kStreamPort);
        write_all(ok.fd, decoy_request);
        EXPECT_TRUE(far_got(ok, decoy_request, kArrives));
        EXPECT_TRUE(rb->finish());
    });
}

TEST_P(DeniedNamePaths, BytesAheadOfTheStreamDoNotDecideIt) {
    const std::string head = "GET / HTTP/1.1\r\nHost: ";
    // The tail goes first, at its own place in the stream; the head follows
    // through the socket and the server puts the two together.
    auto send_tail_then_head = [&](const Connection& c, const std::string& tail) {
        RawSegment s = first_segment(*c.handshake, c.fd, tail);
        s.seq += static_cast<uint32_t>(head.size());
        if (!send_raw_segment(*c.handshake, s)) return false;
        write_all(c.fd, head);
        return true;
    };
    const std::string denied_tail = "denied.test\r\n\r\n";
    pair_->client().run([&] {
        {
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake) << "the handshake was not captured";
            ASSERT_TRUE(send_tail_then_head(c, denied_tail)) << errno_text(errno);
            ASSERT_TRUE(far_got(c, head + denied_tail, kArrives)) << "without the agent the server did not assemble it";
        }
        auto rb = start_agent();
        {
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake);
            ASSERT_TRUE(send_tail_then_head(c, denied_tail)) << errno_text(errno);
            EXPECT_FALSE(far_got(c, "denied.test", kStaysAway)) << "the far side read the denied name";
        }
        // The same request cut in two by an ordinary client.
        Connection ok = connect_to(kStreamPort);
        write_all(ok.fd, head);
        ::usleep(50 * 1000);
        write_all(ok.fd, "allowed.test\r\n\r\n");
        EXPECT_TRUE(far_got(ok, head + "allowed.test\r\n\r\n", kArrives));
        EXPECT_TRUE(rb->finish());
    });
}

TEST_P(DeniedNamePaths, ASegmentConntrackCallsInvalidIsStillDecided) {
    const std::string request = request_for("denied.test");
    // The whole request at the stream's first byte, with a SACK block above
    // anything the far side sent: conntrack finds it out of window, the
    // server ignores the block and reads the data.
    auto send_invalid = [&](const Connection& c) {
        RawSegment s = first_segment(*c.handshake, c.fd, request);
        s.options += tcp_sack_option(c.handshake->peer_isn + 1001, c.handshake->peer_isn + 2001);
        return send_raw_segment(*c.handshake, s);
    };
    const std::string iptables = v6() ? "ip6tables" : "iptables";
    const std::vector<std::string> counter = {"OUTPUT", "-m", "state", "--state", "INVALID"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    pair_->client().run([&] {
        {
            ASSERT_TRUE(pair_->client().exec(with({iptables, "-w", "-I"}, counter)).success());
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake) << "the handshake was not captured";
            ASSERT_TRUE(send_invalid(c)) << errno_text(errno);
            ASSERT_TRUE(far_got(c, request, kArrives)) << "without the agent the server did not read it";
            // The counting rule is the chain's first: its packet count.
            auto listing = pair_->client().exec({iptables, "-w", "-n", "-v", "-x", "-L", "OUTPUT"});
            std::istringstream lines(listing.stdout_text);
            std::string line;
            std::getline(lines, line);
            std::getline(lines, line);
            uint64_t packets = 0;
            lines >> packets;
            ASSERT_GE(packets, 1u) << "conntrack did not call it INVALID:\n" << listing.stdout_text;
            ASSERT_TRUE(pair_->client().exec(with({iptables, "-w", "-D"}, counter)).success());
        }
        auto rb = start_agent();
        {
            Connection c = connect_to(kStreamPort, true);
            ASSERT_TRUE(c.handshake);
            // A rule that drops it makes the raw send fail with EPERM.
            if (!send_invalid(c)) EXPECT_EQ(errno, EPERM) << errno_text(errno);
            EXPECT_FALSE(far_got(c, "denied.test", kStaysAway)) << "the far side read the denied name";
        }
        Connection ok = connect_to(kStreamPort);
        write_all(ok.fd, request_for("allowed.test"));
        EXPECT_TRUE(far_got(ok, request_for("allowed.test"), kArrives));
        EXPECT_TRUE(rb->finish());
    });
}

INSTANTIATE_TEST_SUITE_P(BackendsAndFamilies, DeniedNamePaths,
                         ::testing::Combine(::testing::Values(Backend::Nfqueue, Backend::Ebpf),
                                            ::testing::Values(false, true)),
                         param_name);
