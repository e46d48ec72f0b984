#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "backend/queue/first_look.hpp"
#include "backend/queue/run_loop.hpp"
#include "backend/packet_inject/checksum.hpp"
#include "backend/packet_inject/forge.hpp"
#include "support/queue_backend_harness.hpp"
#include "support/packet_builders.hpp"
#include "log_capture.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    put16(p, at, static_cast<uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<uint16_t>(v));
}

// The TCP checksum of an IPv4 packet, after its header or flags changed.
void set_tcp_checksum(std::vector<uint8_t>& p) {
    const auto src = protocol::IpAddr::v4(p[12], p[13], p[14], p[15]);
    const auto dst = protocol::IpAddr::v4(p[16], p[17], p[18], p[19]);
    put16(p, 36, 0);
    const auto seg = std::span<const uint8_t>(p).subspan(20);
    uint32_t sum = inject::pseudo_header_sum(src, dst, 6, static_cast<uint32_t>(seg.size()));
    put16(p, 36, inject::checksum_finish(inject::checksum_add(sum, seg)));
}

// IPv4 10.0.0.1 -> 10.0.0.2 with a TCP (proto 6) or UDP (17) header and payload.
std::vector<uint8_t> ipv4(uint8_t proto, uint16_t sport, uint16_t dport, const std::string& payload,
                          uint32_t seq = 1000, uint32_t ack = 2000) {
    const size_t th = proto == 6 ? 20 : 8;
    std::vector<uint8_t> p(20 + th + payload.size(), 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = proto;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
    put16(p, 20, sport);
    put16(p, 22, dport);
    if (proto == 6) {
        put32(p, 24, seq);
        put32(p, 28, ack);
        p[32] = 0x50;
        p[33] = 0x18;
    } else {
        put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<long>(th));
    if (proto == 6) set_tcp_checksum(p);
    return p;
}

// The quick path's verdict, when it gives one rather than a first look.
std::optional<PacketVerdict> quick_verdict(const std::vector<uint8_t>& bytes, ConnectionCache* cache,
                                           ConnectionTable* table, Policy policy) {
    auto r = look_first(bytes, parse_packet(bytes), QuickPath{cache, policy}, table);
    if (auto* v = std::get_if<PacketVerdict>(&r)) return std::move(*v);
    return std::nullopt;
}

// The run loop as the queue thread drives it: packets in, outcomes of
// decisions that waited (on a pool of their own, where a script may block)
// handed back, reassembly deadlines checked.
struct Loop final : VerdictSink {
    asio::thread_pool pool{4};
    std::shared_ptr<FakeRuleClient> rules = std::make_shared<FakeRuleClient>();
    std::shared_ptr<RunLoop::OutcomeQueue> outcomes = std::make_shared<RunLoop::OutcomeQueue>();
    RunLoopSettings settings;
    std::shared_ptr<ConnectionCache> cache;
    std::unique_ptr<RunLoop> loop;
    std::vector<PacketVerdict> given;
    uint64_t seq = 0;

    Loop() { settings.dns_redirect = asio::ip::make_address_v4("127.127.127.127"); }
    void give(PacketVerdict& v) override { given.push_back(std::move(v)); }
    void start() {
        loop = std::make_unique<RunLoop>(settings, rules, cache, pool.get_executor(), outcomes, *this);
    }
    uint64_t feed(std::vector<uint8_t> bytes, bool fresh = false) { return feed(std::move(bytes), {.fresh = fresh}); }
    uint64_t feed(std::vector<uint8_t> bytes, QueuedMeta meta) {
        uint64_t s = ++seq;
        loop->on_packet(s, bytes, meta);
        return s;
    }
    // Runs the loop until `want` verdicts came (or `for_at_most` passed) and takes them.
    std::map<uint64_t, PacketVerdict> run(std::chrono::milliseconds for_at_most = 200ms, size_t want = SIZE_MAX) {
        std::map<uint64_t, PacketVerdict> out;
        auto take = [&] {
            for (auto& v : given) {
                EXPECT_EQ(out.count(v.seq), 0u) << "two verdicts for seq " << v.seq;
                out[v.seq] = std::move(v);
            }
            given.clear();
        };
        take();
        const auto end = std::chrono::steady_clock::now() + for_at_most;
        while (std::chrono::steady_clock::now() < end && out.size() < want) {
            std::this_thread::sleep_for(5ms);
            std::vector<RunLoop::Outcome> done;
            outcomes->drain(done);
            for (auto& o : done) loop->on_outcome(o);
            loop->expire(std::chrono::steady_clock::now());
            take();
        }
        return out;
    }
};

}  // namespace

TEST(NfqueueRunLoop, PolicyVerdictsForWhatIsNotParsed) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* what;
    };
    std::vector<uint8_t> gre = ipv4(47, 0, 0, "");
    std::vector<uint8_t> ten(10, 0x45);
    std::vector<uint8_t> v7 = ipv4(6, 1, 2, "x");
    v7[0] = 0x75;
    std::vector<uint8_t> to_ff02(48, 0);
    to_ff02[0] = 0x60, to_ff02[6] = 17, to_ff02[24] = 0xff, to_ff02[25] = 0x02, to_ff02[39] = 1;
    const Case cases[] = {{{}, "empty"}, {ten, "short IPv4"}, {gre, "GRE"}, {v7, "version 7"}, {to_ff02, "UDP to ff02::1"}};
    for (Policy policy : {Policy::Allow, Policy::Deny}) {
        for (const auto& c : cases) {
            auto v = quick_verdict(c.bytes, nullptr, nullptr, policy);
            ASSERT_TRUE(v) << c.what;
            EXPECT_EQ(v->allowed, policy == Policy::Allow) << c.what;
            EXPECT_FALSE(v->tcp_reject || v->dns_redirect) << c.what;
        }
    }
    // Neighbour discovery passes whatever the policy.
    std::vector<uint8_t> ns = to_ff02;
    ns[6] = 58;
    auto v = quick_verdict(ns, nullptr, nullptr, Policy::Deny);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->allowed);
    // A SYN or bare ACK passes without a decision; data waits for the rules.
    auto syn = ipv4(6, 40000, 80, "");
    EXPECT_TRUE(quick_verdict(syn, nullptr, nullptr, Policy::Deny)->allowed);
    auto data = ipv4(6, 40000, 80, "x");
    EXPECT_FALSE(quick_verdict(data, nullptr, nullptr, Policy::Deny));
}

// Each backend logs what does not parse under its own target, in its own words.
TEST(NfqueueRunLoop, ParseFailuresAreLoggedInTheBackendsOwnTexts) {
    std::vector<uint8_t> ten(10, 0x45);
    std::vector<uint8_t> v7 = ipv4(6, 1, 2, "x");
    v7[0] = 0x75;
    std::vector<uint8_t> short_tcp = ipv4(47, 0, 0, "");
    short_tcp[9] = 6;
    std::vector<uint8_t> short_udp = ipv4(17, 0, 0, "");
    put16(short_udp, 2, 24);
    struct Case {
        const std::vector<uint8_t>* bytes;
        const char* nfqueue;
        const char* ebpf;
    };
    const std::vector<uint8_t> empty;
    const Case cases[] = {
        {&empty, nullptr, "warning Empty packet from NFQUEUE, denying (fail-closed)"},
        {&ten, "warning Failed to parse IPv4 packet, denying (parse_error_policy=deny)",
         "warning Failed to parse IPv4 packet from NFQUEUE, denying (fail-closed)"},
        {&v7, "debug Unknown IP version 7, skipping", "warning Unknown IP version 7 from NFQUEUE, denying (fail-closed)"},
        {&short_tcp, "warning Failed to parse TCP packet, denying (parse_error_policy=deny)",
         "warning Failed to parse TCP packet from NFQUEUE, denying"},
        {&short_udp, "warning Failed to parse UDP packet, denying (parse_error_policy=deny)",
         "warning Failed to parse UDP packet from NFQUEUE, denying"},
    };
    for (const auto& c : cases) {
        korvane::testing::LogCapture nfq("backend::nfqueue"), ebpf("backend::ebpf");
        auto nfq_log = log::get("backend::nfqueue"), ebpf_log = log::get("backend::ebpf");
        auto a = look_first(*c.bytes, parse_packet(*c.bytes),
                            QuickPath{nullptr, Policy::Deny, &kNfqueueParseTexts, nfq_log.get()}, nullptr);
        auto b = look_first(*c.bytes, parse_packet(*c.bytes),
                            QuickPath{nullptr, Policy::Deny, &kEbpfParseTexts, ebpf_log.get()}, nullptr);
        ASSERT_TRUE(std::holds_alternative<PacketVerdict>(a) && std::holds_alternative<PacketVerdict>(b));
        EXPECT_FALSE(std::get<PacketVerdict>(a).allowed || std::get<PacketVerdict>(b).allowed);
        if (c.nfqueue)
            EXPECT_TRUE(nfq.contains(c.nfqueue)) << c.nfqueue;
        else
            EXPECT_TRUE(nfq.lines().empty());
        EXPECT_TRUE(ebpf.contains(c.ebpf)) << c.ebpf;
        EXPECT_EQ(ebpf.lines().size(), 1u) << c.ebpf;
    }
}

TEST(NfqueueRunLoop, DecisionsCarryTheirAnswersAndFillTheCache) {
    Loop t;
    t.rules->allow = {{"good.test", true}, {"bad.test", false}};
    t.rules->rejection_message = "no";
    t.cache = std::make_shared<ConnectionCache>(100, 300);
    t.start();
    auto http_bad = t.feed(ipv4(6, 40000, 80, "GET / HTTP/1.1\r\nHost: bad.test\r\n\r\n", 111, 222));
    auto icmp = t.feed(ipv4(1, 0, 0, ""));
    auto udp = t.feed(ipv4(17, 5000, 5001, "hello"));
    auto v = t.run(2000ms, 3);
    ASSERT_EQ(v.size(), 3u);
    ASSERT_TRUE(v[http_bad].tcp_reject);
    EXPECT_FALSE(v[http_bad].allowed);
    EXPECT_EQ(v[http_bad].tcp_reject->rejection_message, "no");
    EXPECT_TRUE(v[http_bad].tcp_reject->is_http);
    EXPECT_EQ(v[http_bad].tcp_reject->tcp_seq, 111u);
    EXPECT_EQ(v[http_bad].tcp_reject->tcp_ack, 222u);
    EXPECT_EQ(v[http_bad].tcp_reject->dst_port, 80);
    EXPECT_EQ(v[http_bad].tcp_reject->src_addr.to_string(), "10.0.0.1");
    // Denied ICMP and UDP are dropped without an answer; ICMP is cached under port 0.
    EXPECT_FALSE(v[icmp].allowed || v[icmp].tcp_reject || v[icmp].dns_redirect);
    EXPECT_FALSE(v[udp].allowed || v[udp].tcp_reject);
    auto icmp_key = ConnectionKey{0, protocol::IpAddr::v4(10, 0, 0, 2), false};
    EXPECT_EQ(t.cache->lookup_cached_verdict(icmp_key), std::optional<bool>(false));
    // A denied name is never cached: the next connection carrying it is decided again.
    EXPECT_EQ(t.cache->size(), 2u);
    auto again = ipv4(6, 40001, 80, "GET / HTTP/1.1\r\nHost: bad.test\r\n\r\n");
    EXPECT_FALSE(quick_verdict(again, t.cache.get(), nullptr, Policy::Deny));
    // A destination denied without a name is; a hit gives a plain reset: no message, not HTTP.
    auto no_name = ipv4(6, 40002, 80, "GET / HTTP/1.1\r\n\r\n");
    t.feed(no_name);
    ASSERT_EQ(t.run(2000ms, 1).size(), 1u);
    auto later = ipv4(6, 40003, 80, "GET / HTTP/1.1\r\n\r\n");
    auto hit = quick_verdict(later, t.cache.get(), nullptr, Policy::Deny);
    ASSERT_TRUE(hit && hit->tcp_reject);
    EXPECT_FALSE(hit->tcp_reject->rejection_message);
    EXPECT_FALSE(hit->tcp_reject->is_http);
}

TEST(NfqueueRunLoop, DnsQueriesAreRedirectedOneByOneAndNeverCached) {
    Loop t;
    t.rules->allow = {{"good.test", true}};
    t.cache = std::make_shared<ConnectionCache>(100, 300);
    t.start();
    // A and AAAA from one socket: each gets its own answer.
    auto a = t.feed(ipv4(17, 5353, 53, dns_query_bytes("bad.test", 1)));
    auto aaaa = t.feed(ipv4(17, 5353, 53, dns_query_bytes("bad.test", 28)));
    auto good = t.feed(ipv4(17, 5353, 53, dns_query_bytes("good.test", 1)));
    auto v = t.run(2000ms, 3);
    ASSERT_EQ(v.size(), 3u);
    for (auto s : {a, aaaa}) {
        ASSERT_TRUE(v[s].dns_redirect) << s;
        EXPECT_FALSE(v[s].allowed);
        EXPECT_EQ(v[s].dns_redirect->query_name, "bad.test");
        EXPECT_EQ(v[s].dns_redirect->src_port, 5353);
        EXPECT_EQ(v[s].dns_redirect->redirect_ip.to_string(), "127.127.127.127");
    }
    EXPECT_EQ(v[aaaa].dns_redirect->query[v[aaaa].dns_redirect->query.size() - 3], 28);
    EXPECT_TRUE(v[good].allowed);
    EXPECT_EQ(t.cache->size(), 0u);

    // Without DNS blocking a denied query is only dropped.
    Loop off;
    off.settings.dns_redirect.reset();
    off.start();
    auto q = off.feed(ipv4(17, 5353, 53, dns_query_bytes("bad.test", 1)));
    auto w = off.run(2000ms, 1);
    EXPECT_FALSE(w[q].allowed || w[q].dns_redirect);
}

TEST(NfqueueRunLoop, AWaitingDecisionHoldsOnlyItsConnection) {
    Loop t;
    t.rules->allow = {{"slow.test", false}, {"fast.test", true}};
    t.rules->slow_destination = "slow.test";
    t.rules->slow_delay = 1000ms;
    t.start();
    auto slow1 = t.feed(ipv4(6, 40000, 80, "GET / HTTP/1.1\r\nHost: slow.test\r\n\r\n", 1, 9));
    auto slow2 = t.feed(ipv4(6, 40000, 80, "more", 40, 9));
    auto fast = t.feed(ipv4(6, 40001, 80, "GET / HTTP/1.1\r\nHost: fast.test\r\n\r\n"));
    auto first = t.run(800ms, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[fast].allowed);
    auto later = t.run(3000ms, 2);
    ASSERT_EQ(later.size(), 2u);
    // The connection's packets share its verdict; only the latest carries the reset.
    EXPECT_FALSE(later[slow1].allowed || later[slow1].tcp_reject);
    ASSERT_TRUE(later[slow2].tcp_reject);
    EXPECT_EQ(later[slow2].tcp_reject->tcp_seq, 40u);
}

TEST(NfqueueRunLoop, ClientHelloAcrossSegmentsIsDecidedByItsName) {
    const std::string hello = client_hello("named.test", 3000);
    ASSERT_GT(hello.size(), 3000u);
    {
        Loop t;
        t.rules->allow = {{"named.test", true}};
        t.start();
        auto s1 = t.feed(ipv4(6, 40000, 443, hello.substr(0, 1000), 5000));
        auto s1_again = t.feed(ipv4(6, 40000, 443, hello.substr(0, 1000), 5000));  // retransmission
        EXPECT_TRUE(t.run(50ms).empty());
        auto s2 = t.feed(ipv4(6, 40000, 443, hello.substr(1000), 6000));
        auto v = t.run(2000ms, 3);
        ASSERT_EQ(v.size(), 3u);
        EXPECT_TRUE(v[s1].allowed && v[s1_again].allowed && v[s2].allowed);
    }
    {
        // The rest never comes: reset, never decided by the address.
        Loop t;
        t.rules->allow = {{"named.test", true}};
        t.settings.tls_reassembly_timeout = 100ms;
        t.start();
        auto s1 = t.feed(ipv4(6, 40000, 443, hello.substr(0, 1000), 5000));
        auto v = t.run(2000ms, 1);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_FALSE(v[s1].allowed);
        EXPECT_TRUE(v[s1].tcp_reject);
    }
    {
        // Gathering stops at the limit: reset.
        Loop t;
        t.rules->allow = {{"named.test", true}};
        t.settings.tls_reassembly_limit = 1500;
        t.start();
        t.feed(ipv4(6, 40000, 443, hello.substr(0, 1000), 5000));
        t.feed(ipv4(6, 40000, 443, hello.substr(1000, 1000), 6000));
        auto v = t.run(2000ms, 2);
        EXPECT_EQ(v.size(), 2u);
    }
}

TEST(NfqueueRunLoop, TooManyWaitingConnectionsDropNewOnes) {
    Loop t;
    t.rules->default_allow = true;
    t.rules->slow_destination = "10.0.0.2";
    t.rules->slow_delay = 1000ms;
    t.settings.max_flows_in_progress = 2;
    t.start();
    auto a = t.feed(ipv4(17, 1, 9, "a"));
    auto b = t.feed(ipv4(17, 2, 9, "b"));
    auto c = t.feed(ipv4(17, 3, 9, "c"));
    auto first = t.run(800ms, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[c].allowed);
    auto later = t.run(3000ms, 2);
    EXPECT_TRUE(later[a].allowed && later[b].allowed);
}

TEST(NfqueueRunLoop, ReassemblyIsBoundedInConnections) {
    const std::string hello = client_hello("named.test", 3000);
    Loop t;
    t.rules->allow = {{"named.test", true}};
    t.settings.max_reassemblies = 1;
    t.start();
    auto first = t.feed(ipv4(6, 40000, 443, hello.substr(0, 1000), 5000));
    // A second connection finds no room and is reset.
    auto second = t.feed(ipv4(6, 40001, 443, hello.substr(0, 1000), 5000));
    auto v = t.run(2000ms, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FALSE(v[second].allowed);
    t.feed(ipv4(6, 40000, 443, hello.substr(1000), 6000));
    auto w = t.run(2000ms, 2);
    EXPECT_TRUE(w[first].allowed);
}

namespace {

// A first payload cut at `cuts`, fed as in-order segments of one connection.
std::vector<uint64_t> feed_split(Loop& t, uint16_t sport, uint16_t dport, const std::string& payload,
                                 std::vector<size_t> cuts) {
    std::vector<uint64_t> seqs;
    cuts.push_back(payload.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut <= at) continue;
        seqs.push_back(t.feed(ipv4(6, sport, dport, payload.substr(at, cut - at), 7000 + static_cast<uint32_t>(at))));
        at = cut;
    }
    return seqs;
}

}  // namespace

TEST(NfqueueRunLoop, SplitFirstPayloadsAreDecidedByTheirNames) {
    // The address is decided the other way than the name: only the name can
    // give the expected verdict.
    const std::string hello_ok = client_hello("ok.test", 0), hello_bad = client_hello("bad.test", 0);
    const std::string http_ok = "GET / HTTP/1.1\r\nHost: ok.test\r\nAccept: */*\r\n\r\n";
    const std::string http_bad = "GET / HTTP/1.1\r\nHost: bad.test\r\nAccept: */*\r\n\r\n";
    struct Case {
        const char* what;
        std::string payload;
        uint16_t port;
        bool allowed;
    };
    const Case cases[] = {{"TLS ok", hello_ok, 443, true},      {"TLS bad", hello_bad, 443, false},
                          {"HTTP ok", http_ok, 80, true},        {"HTTP bad", http_bad, 80, false},
                          {"DNS ok", dns_over_tcp("ok.test"), 53, true},
                          {"DNS bad", dns_over_tcp("bad.test"), 53, false}};
    const std::vector<std::vector<size_t>> splits = {{1}, {2}, {5}, {6}, {9}, {20}, {1, 2, 3}, {5, 30}, {25, 26}};
    for (const auto& c : cases) {
        for (const auto& cuts : splits) {
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cuts[0]));
            Loop t;
            t.rules->allow = {{"ok.test", true}, {"bad.test", false}};
            t.rules->default_allow = !c.allowed;
            t.start();
            auto seqs = feed_split(t, 41000, c.port, c.payload, cuts);
            auto v = t.run(2000ms, seqs.size());
            ASSERT_EQ(v.size(), seqs.size());
            for (auto s : seqs) EXPECT_EQ(v[s].allowed, c.allowed);
            EXPECT_EQ(static_cast<bool>(v[seqs.back()].tcp_reject), !c.allowed);
        }
    }
}

TEST(NfqueueRunLoop, NamesOnOneAddressKeepTheirOwnVerdicts) {
    const std::string ok = "GET / HTTP/1.1\r\nHost: ok.test\r\n\r\n", bad = "GET / HTTP/1.1\r\nHost: bad.test\r\n\r\n";
    for (bool ok_first : {true, false}) {
        SCOPED_TRACE(ok_first ? "allowed name first" : "denied name first");
        Loop t;
        t.rules->allow = {{"ok.test", true}, {"bad.test", false}};
        t.cache = std::make_shared<ConnectionCache>(100, 300);
        t.start();
        uint16_t sport = 42000;
        for (int round = 0; round < 2; ++round) {
            for (bool first : {ok_first, !ok_first}) {
                auto s = t.feed(ipv4(6, sport++, 80, first ? ok : bad));
                auto v = t.run(2000ms, 1);
                ASSERT_EQ(v.size(), 1u);
                EXPECT_EQ(v[s].allowed, first) << "round " << round;
            }
        }
        // The allowed name is cached under its name; the denied one is decided again each time.
        EXPECT_EQ(t.cache->lookup_cached_verdict({80, protocol::IpAddr::v4(10, 0, 0, 2), true, "ok.test"}), true);
        EXPECT_EQ(t.cache->lookup_cached_verdict({80, protocol::IpAddr::v4(10, 0, 0, 2), true}), std::nullopt);
        EXPECT_EQ(t.cache->size(), 1u);
    }
}

TEST(NfqueueRunLoop, LaterSegmentsFollowTheirConnectionNotTheirAddress) {
    Loop t;
    t.rules->allow = {{"ok.test", true}};  // the address itself is denied
    t.cache = std::make_shared<ConnectionCache>(100, 300);
    t.start();
    ConnectionTable* table = &t.loop->connections();
    auto first = t.feed(ipv4(6, 43000, 80, "GET / HTTP/1.1\r\nHost: ok.test\r\n\r\n", 100));
    ASSERT_TRUE(t.run(2000ms, 1)[first].allowed);
    // Mid-stream data carries no name, and passes by the connection's verdict,
    // on the queue thread's path as on the loop's.
    auto mid = ipv4(6, 43000, 80, "\x01\x02 body bytes", 134);
    auto quick = quick_verdict(mid, t.cache.get(), table, Policy::Deny);
    ASSERT_TRUE(quick);
    EXPECT_TRUE(quick->allowed);
    auto s = t.feed(mid);
    EXPECT_TRUE(t.run(2000ms, 1)[s].allowed);
    // A new connection on the same ports is decided afresh, whether it
    // begins with a SYN, a SYN with data, or (its SYN not queued) its first
    // payload marked by the steering rules.
    const std::string ok = "GET / HTTP/1.1\r\nHost: ok.test\r\n\r\n";
    enum class Begins { Syn, SynWithData, FreshMark };
    uint16_t port = 43100;
    for (Begins how : {Begins::Syn, Begins::SynWithData, Begins::FreshMark}) {
        SCOPED_TRACE(static_cast<int>(how));
        ++port;
        auto earlier = t.feed(ipv4(6, port, 80, ok, 5000));
        ASSERT_TRUE(t.run(2000ms, 1)[earlier].allowed);
        auto data = ipv4(6, port, 80, "\x01\x02 no name", 900);
        uint64_t fresh = 0;
        switch (how) {
            case Begins::Syn: {
                auto syn = ipv4(6, port, 80, "");
                syn[33] = 0x02;
                ASSERT_TRUE(quick_verdict(syn, t.cache.get(), table, Policy::Deny));
                fresh = t.feed(data);
                break;
            }
            case Begins::SynWithData:
                data[33] = 0x02;
                fresh = t.feed(data);
                break;
            case Begins::FreshMark:
                fresh = t.feed(data, true);
                break;
        }
        EXPECT_FALSE(t.run(2000ms, 1)[fresh].allowed);
    }
    // An earlier connection still gathering its name has gone when a new one
    // begins on its ports: its packets are dropped, the new one decided.
    const std::string hello = client_hello("ok.test", 600);
    auto part = t.feed(ipv4(6, 43001, 443, hello.substr(0, 100), 10));
    EXPECT_TRUE(t.run(50ms).empty());
    auto next = t.feed(ipv4(6, 43001, 443, hello, 7000), true);
    auto v = t.run(2000ms, 2);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FALSE(v[part].allowed || v[part].tcp_reject);
    EXPECT_TRUE(v[next].allowed);
}

TEST(NfqueueRunLoop, HeldPacketsAreBoundedPerConnection) {
    Loop t;
    t.rules->allow = {{"slow.test", true}};
    t.rules->slow_destination = "slow.test";
    t.rules->slow_delay = 500ms;
    t.settings.max_held_packets = 4;
    t.settings.max_held_bytes = 200;
    t.start();
    auto first = t.feed(ipv4(6, 44000, 80, "GET / HTTP/1.1\r\nHost: slow.test\r\n\r\n", 1));
    std::vector<uint64_t> more;
    for (int i = 0; i < 5; ++i) more.push_back(t.feed(ipv4(6, 44000, 80, "x", 100 + i)));
    // The packet count is full after three more; the fifth and sixth are dropped at once.
    auto early = t.run(300ms);
    ASSERT_EQ(early.size(), 2u);
    EXPECT_FALSE(early[more[3]].allowed || early[more[3]].tcp_reject);
    EXPECT_FALSE(early[more[4]].allowed);
    auto later = t.run(2000ms, 4);
    ASSERT_EQ(later.size(), 4u);
    EXPECT_TRUE(later[first].allowed && later[more[0]].allowed && later[more[2]].allowed);

    // The byte bound, for a connection held while its name arrives.
    Loop b;
    b.settings.max_held_bytes = 200;
    b.start();
    const std::string hello = client_hello("named.test", 400);
    auto s1 = b.feed(ipv4(6, 44001, 443, hello.substr(0, 150), 5000));
    auto s2 = b.feed(ipv4(6, 44001, 443, hello.substr(150, 100), 5150));
    auto w = b.run(100ms);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FALSE(w[s2].allowed);
    EXPECT_EQ(w.count(s1), 0u);
}

TEST(ConnectionTable, EntriesLeaveOnceSettledInTheKernelOrWhenTheirConnectionEnds) {
    using State = ConnectionTable::State;
    auto conn = [](uint16_t sport, uint16_t dport) {
        auto p = ipv4(6, sport, dport, "x");
        return tcp_connection_of(parse_packet(p));
    };
    const auto t0 = std::chrono::steady_clock::now();
    {
        // Nothing settles in the kernel: a decided entry stays until its
        // connection's FIN or RST; a pending one stays for its decision.
        ConnectionTable table;
        table.set(conn(1, 80), {State::Allowed, 0});
        table.set(conn(2, 80), {State::Denied, 0});
        table.set(conn(3, 80), {State::Pending, 0});
        table.on_verdicts_sent(t0);
        table.on_queue_drained(t0 + 10s);
        EXPECT_EQ(table.size(), 3u);
        for (auto [port, flags] : {std::pair{1, 0x11}, std::pair{2, 0x14}, std::pair{3, 0x11}}) {
            auto p = ipv4(6, static_cast<uint16_t>(port), 80, "");
            p[33] = static_cast<uint8_t>(flags);
            auto v = quick_verdict(p, nullptr, &table, Policy::Deny);
            ASSERT_TRUE(v && v->allowed);
        }
        EXPECT_FALSE(table.find(conn(1, 80)));
        EXPECT_FALSE(table.find(conn(2, 80)));
        EXPECT_TRUE(table.find(conn(3, 80)));
        // The last data segment may carry the FIN.
        table.set(conn(4, 80), {State::Allowed, 0});
        auto last = ipv4(6, 4, 80, "bye");
        last[33] = 0x19;
        ASSERT_TRUE(quick_verdict(last, nullptr, &table, Policy::Deny));
        EXPECT_FALSE(table.find(conn(4, 80)));
    }
    {
        // Settled in the kernel (DNS is not): the entry goes once a drained
        // queue shows that nothing queued before the verdict is still unread.
        ConnectionTable table;
        table.set_settled_in_kernel([](const TcpConnection& c) { return c.dst_port != 53; });
        table.set(conn(1, 443), {State::Allowed, 0});
        table.set(conn(2, 53), {State::Allowed, 0});
        table.set(conn(3, 443), {State::Pending, 0});
        table.on_queue_drained(t0 + 10s);  // not sent yet
        EXPECT_EQ(table.size(), 3u);
        table.on_verdicts_sent(t0);
        table.set(conn(5, 443), {State::Denied, 0});
        table.set(conn(5, 443), {State::Pending, 0});  // a new connection on its ports since
        table.on_verdicts_sent(t0);
        table.on_queue_drained(t0 + 5ms);  // a straggler may still be on its way
        EXPECT_TRUE(table.find(conn(1, 443)));
        table.on_queue_drained(t0 + 1s);
        EXPECT_FALSE(table.find(conn(1, 443)));
        EXPECT_TRUE(table.find(conn(2, 53)));
        EXPECT_TRUE(table.find(conn(3, 443)));
        EXPECT_TRUE(table.find(conn(5, 443)));
    }
}

TEST(NfqueueRunLoop, EveryDnsMessageOnATcpConnectionIsDecided) {
    Loop t;
    t.rules->allow = {{"ok.test", true}, {"bad.test", false}};
    t.start();
    const std::string ok = dns_over_tcp("ok.test"), bad = dns_over_tcp("bad.test");
    const auto len = static_cast<uint32_t>(ok.size());
    // Allowed messages pass one by one, the connection never settled.
    auto first = t.feed(ipv4(6, 45000, 53, ok, 100));
    auto v = t.run(2000ms, 1);
    ASSERT_TRUE(v[first].allowed);
    EXPECT_FALSE(v[first].settles_connection);
    auto second = t.feed(ipv4(6, 45000, 53, ok, 100 + len));
    ASSERT_TRUE(t.run(2000ms, 1)[second].allowed);
    // A later message for a denied name resets it, alone or behind an allowed one.
    auto third = t.feed(ipv4(6, 45000, 53, bad, 100 + 2 * len));
    auto w = t.run(2000ms, 1);
    EXPECT_FALSE(w[third].allowed);
    EXPECT_TRUE(w[third].tcp_reject);
    auto both = t.feed(ipv4(6, 45001, 53, ok + bad, 100));
    EXPECT_FALSE(t.run(2000ms, 1)[both].allowed);
    // A message cut between segments waits for its end before anything passes.
    auto head = t.feed(ipv4(6, 45002, 53, ok + bad.substr(0, 5), 100));
    EXPECT_TRUE(t.run(50ms).empty());
    auto tail = t.feed(ipv4(6, 45002, 53, bad.substr(5), 100 + len + 5));
    auto x = t.run(2000ms, 2);
    EXPECT_FALSE(x[head].allowed);
    EXPECT_FALSE(x[tail].allowed);
}

TEST(NfqueueRunLoop, ADnsQueryIsDeniedWhenAnyQuestionIs) {
    // Two questions: the header's count, then both names.
    auto two = [](const std::string& a, const std::string& b) {
        std::string q = dns_query_bytes(a, 1);
        q[5] = 2;
        const std::string second = dns_query_bytes(b, 1);
        return q + second.substr(12);
    };
    for (bool redirect : {true, false}) {
        SCOPED_TRACE(redirect ? "DNS blocking on" : "DNS blocking off");
        Loop t;
        t.rules->allow = {{"ok.test", true}, {"bad.test", false}};
        if (!redirect) t.settings.dns_redirect.reset();
        t.start();
        auto mixed = t.feed(ipv4(17, 5353, 53, two("ok.test", "bad.test")));
        auto fine = t.feed(ipv4(17, 5354, 53, two("ok.test", "OK.Test")));
        auto none = t.feed(ipv4(17, 5355, 53, std::string("\x12\x34\x01\x00", 4) + std::string(8, '\0')));
        auto v = t.run(2000ms, 3);
        EXPECT_FALSE(v[mixed].allowed);
        EXPECT_EQ(static_cast<bool>(v[mixed].dns_redirect), redirect);
        if (redirect) EXPECT_EQ(v[mixed].dns_redirect->query_name, "bad.test");
        EXPECT_TRUE(v[fine].allowed);
        EXPECT_FALSE(v[none].allowed || v[none].dns_redirect);
    }
}

TEST(NfqueueRunLoop, AResetAnsweringASynAcknowledgesIt) {
    Loop t;
    t.rules->allow = {{"bad.test", false}};
    t.start();
    const std::string req = "GET / HTTP/1.1\r\nHost: bad.test\r\n\r\n";
    auto syn = ipv4(6, 46000, 80, req, 5000, 0);
    syn[33] = 0x02;  // SYN with data (TCP Fast Open)
    set_tcp_checksum(syn);
    auto s = t.feed(syn);
    auto v = t.run(2000ms, 1);
    ASSERT_TRUE(v[s].tcp_reject);
    EXPECT_EQ(v[s].tcp_reject->syn_end, 5000 + req.size() + 1);
    auto rst = inject::build_tcp_reset(*v[s].tcp_reject);
    ASSERT_TRUE(rst);
    EXPECT_EQ((*rst)[33], 0x14);  // RST+ACK
    EXPECT_EQ(((*rst)[28] << 24 | (*rst)[29] << 16 | (*rst)[30] << 8 | (*rst)[31]), int(5000 + req.size() + 1));
    // A reset for data after the handshake keeps the plain form.
    auto d = t.feed(ipv4(6, 46001, 80, req, 7000, 9000));
    auto w = t.run(2000ms, 1);
    ASSERT_TRUE(w[d].tcp_reject);
    EXPECT_FALSE(w[d].tcp_reject->syn_end);
    EXPECT_EQ((*inject::build_tcp_reset(*w[d].tcp_reject))[33], 0x04);
}

namespace {

// The steering's kernel map, as the run loop reads it.
struct RecordedSyns final : SynRecords {
    std::map<uint16_t, SynRecord> by_port;
    std::optional<SynRecord> find(const TcpConnection& c) const override {
        auto it = by_port.find(c.src_port);
        if (it == by_port.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace

TEST(NfqueueRunLoop, ReadsOnlyTheSegmentsTheReceiverTakes) {
    Loop t;
    t.rules->allow = {{"allowed.test", true}, {"denied.test", false}};
    t.rules->default_allow = true;
    t.start();
    auto syns = std::make_shared<RecordedSyns>();
    constexpr uint32_t kIsn = 7000;
    for (uint16_t port : {41000, 41001, 41002}) syns->by_port[port] = SynRecord{.seq = kIsn, .ttl = 64, .ip_header_len = 20};
    t.loop->set_syn_records(syns);
    const std::string head = "GET / HTTP/1.1\r\nHost: ";
    const auto at = [&](uint16_t port, const std::string& data, uint32_t offset) {
        return ipv4(6, port, 80, data, kIsn + 1 + offset, 1);
    };

    // A decoy the receiver drops (a wrong checksum), then the real request.
    auto decoy = at(41000, head + "allowed.test\r\n\r\n", 0);
    decoy[36] ^= 0xff;
    auto d = t.feed(decoy, true);
    // The tail of a request before its head: out of order, never read.
    auto tail = t.feed(at(41001, "denied.test\r\n\r\n", static_cast<uint32_t>(head.size())), true);
    auto v = t.run(200ms, 2);
    ASSERT_EQ(v.size(), 2u);
    for (auto s : {d, tail}) EXPECT_FALSE(v[s].allowed || v[s].tcp_reject) << s;

    auto real = t.feed(at(41000, head + "denied.test\r\n\r\n", 0));
    // Gathering: the next segment must be taken as the receiver takes it.
    auto first = t.feed(at(41001, head, 0));
    auto lower_ttl = at(41001, "allowed.test\r\n\r\n", static_cast<uint32_t>(head.size()));
    lower_ttl[8] = 1;
    set_tcp_checksum(lower_ttl);
    auto dropped = t.feed(lower_ttl);
    auto rest = t.feed(at(41001, "denied.test\r\n\r\n", static_cast<uint32_t>(head.size())));
    v = t.run(2000ms, 4);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_FALSE(v[dropped].allowed || v[dropped].tcp_reject);
    for (auto s : {real, first, rest}) EXPECT_FALSE(v[s].allowed) << s;
    EXPECT_TRUE(v[real].tcp_reject);
    EXPECT_TRUE(v[rest].tcp_reject);

    // A connection whose SYN the kernel recorded but whose record is gone is
    // reset: where its stream begins is no longer known.
    syns->by_port.erase(41002);
    auto lost = t.feed(at(41002, head + "allowed.test\r\n\r\n", 0), {.fresh = true, .syn_seen = true});
    v = t.run(200ms, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FALSE(v[lost].allowed);
    EXPECT_TRUE(v[lost].tcp_reject);
    // An opening never seen (a connection older than the steering) is read as it comes.
    auto old = t.feed(ipv4(6, 41003, 80, head + "allowed.test\r\n\r\n", 99, 1), true);
    v = t.run(2000ms, 1);
    EXPECT_TRUE(v[old].allowed);
}
