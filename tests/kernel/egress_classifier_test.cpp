// The egress classifier run on crafted frames through bpf_prog_test_run:
// verdicts, address lists, header walks and the records it emits.

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/ebpf/egress_object.hpp"
#include "support/netns.hpp"
#include "support/packet_builders.hpp"
#include "util/os_error.hpp"

using namespace korvane::backend::ebpf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// IP protocol numbers as they appear in the IPv4 protocol field and the IPv6 next-header field:
// TCP 6, UDP 17, ICMP 1.
constexpr std::uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

// Appends v big-endian, in network order. For example, 443 (0x01BB) becomes the bytes 0x01, 0xBB.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Builds a 14-byte Ethernet header: 12 bytes of 0x02 fill both MAC addresses, then the given
// ethertype.
Bytes ether(std::uint16_t type) {
    Bytes b(12, 0x02);
    put16(b, type);
    return b;
}

// Builds a transport header with source port 40000 and the given destination port, followed by the
// payload; every checksum is left zero.
Bytes l4(std::uint8_t proto, std::uint16_t dport, const Bytes& payload) {
    Bytes b;
    put16(b, 40000);
    put16(b, dport);
    if (proto == kTcp) {
        // The TCP header stays 20 bytes, matching the data offset of 5 words. The flags byte is
        // SYN alone on an empty segment and PSH|ACK when a payload follows.
        b.resize(b.size() + 8, 0);      // seq, ack
        b.push_back(5 << 4);            // data offset
        b.push_back(payload.empty() ? 0x02 : 0x18);
        b.resize(b.size() + 6, 0);      // window, checksum, urgent
    } else if (proto == kUdp) {
        // The UDP length covers the 8-byte header plus the payload.
        put16(b, static_cast<std::uint16_t>(8 + payload.size()));
        put16(b, 0);
    } else {
        // Any other protocol gets an 8-byte header whose first four bytes still hold the port
        // pair.
        b.resize(8, 0);
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ipv4_frame(const std::array<std::uint8_t, 4>& dst, std::uint8_t proto, std::uint16_t dport,
                 const Bytes& payload = {}, std::uint16_t ethertype = 0x0800) {
    Bytes f = ether(ethertype);
    Bytes seg = l4(proto, dport, payload);
    Bytes ip = {0x45, 0};
    put16(ip, static_cast<std::uint16_t>(20 + seg.size()));
    ip.insert(ip.end(), {0, 0, 0x40, 0, 64, proto, 0, 0, 10, 0, 0, 1});
    ip.insert(ip.end(), dst.begin(), dst.end());
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), seg.begin(), seg.end());
    return f;
}

// ext: the extension-header types to put before the transport, in order.
Bytes ipv6_frame(const std::array<std::uint8_t, 16>& dst, std::uint8_t proto, std::uint16_t dport,
                 const std::vector<std::uint8_t>& ext = {}, const Bytes& payload = {}) {
    Bytes f = ether(0x86DD);
    Bytes chain;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        // Each extension header's first byte names the header after it; the last one names the
        // transport protocol.
        const std::uint8_t next = i + 1 < ext.size() ? ext[i + 1] : proto;
        Bytes h(8, 0);
        h[0] = next;
        if (ext[i] == 43) {  // a 16-byte routing header, to check the length rule
            // A header extension length of 1 means (1 + 1) * 8 = 16 bytes. The walker must read
            // this field rather than assume 8.
            h[1] = 1;
            h.resize(16, 0);
        }
        chain.insert(chain.end(), h.begin(), h.end());
    }
    Bytes seg = l4(proto, dport, payload);
    Bytes ip = {0x60, 0, 0, 0};
    // The payload length counts the extension chain and the segment, not the 40-byte fixed header.
    put16(ip, static_cast<std::uint16_t>(chain.size() + seg.size()));
    ip.push_back(ext.empty() ? proto : ext[0]);
    ip.push_back(64);
    // These 15 zero bytes plus the 1 pushed next form the 16-byte source address.
    ip.resize(ip.size() + 15, 0);
    ip.push_back(1);  // source ::1 (never looked at)
    ip.insert(ip.end(), dst.begin(), dst.end());
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), chain.begin(), chain.end());
    f.insert(f.end(), seg.begin(), seg.end());
    return f;
}

// One TLS extension: its type number and raw body, which client_hello passes to the test builder.
struct ExtSpec {
    std::uint16_t type;
    Bytes data;
};

// Builds a server_name extension body: list length, name type, name length, name. declared_len
// overrides only the name length field. For example, "short.example" with 200 gives a list length
// of 16 and a name length of 200, but only 13 name bytes.
Bytes sni_ext(const std::string& name, std::uint8_t name_type = 0, int declared_len = -1) {
    Bytes d;
    const std::uint16_t len = declared_len < 0 ? static_cast<std::uint16_t>(name.size()) : declared_len;
    put16(d, static_cast<std::uint16_t>(3 + name.size()));
    d.push_back(name_type);
    put16(d, len);
    d.insert(d.end(), name.begin(), name.end());
    return d;
}

// With a session id of 32 bytes, which the classifier must step over.
Bytes client_hello(const std::vector<ExtSpec>& exts) {
    std::vector<korvane::test::TlsExtension> e;
    for (const auto& x : exts) e.push_back({x.type, std::string(x.data.begin(), x.data.end())});
    // The session id is 32 copies of one byte, so the classifier cannot find the extensions at a
    // fixed offset.
    return korvane::test::bytes(korvane::test::client_hello(e, {.session_id = std::string(32, '\xCD')}));
}

// Cuts a frame to n bytes. For example, 14 + 20 + 3 keeps the Ethernet and IPv4 headers and only 3
// bytes of TCP, which ends partway through the destination port.
Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

const std::array<std::uint8_t, 4> kDst{192, 0, 2, 10};
const std::array<std::uint8_t, 4> kOther{198, 51, 100, 7};
// 2001:db8::10, as the formatted record in Ipv6MissRecord confirms.
const std::array<std::uint8_t, 16> kDst6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

// Builds an address from leading bytes and a last byte, with zeros between. v6({}, 1) is ::1,
// v6({0xff, 0x02}, 1) is ff02::1 and v6({0xfe, 0x80}, 1) is fe80::1.
std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
    std::array<std::uint8_t, 16> a{};
    std::size_t i = 0;
    for (auto h : head) a[i++] = h;
    a[15] = last;
    return a;
}

// The raw bytes of each perf record, kept per perf map, from the most recent run only.
struct Records {
    std::vector<Bytes> events, events_v6, sni, sni_v6;
};

class EgressClassifier : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests skip rather than fail when not root or when the kernel rejects the program. A
        // failure to open the object still fails.
        if (!korvane::test::running_as_root()) GTEST_SKIP() << "needs root to load eBPF programs";
        auto o = EgressObject::open();
        ASSERT_TRUE(o) << o.error();
        obj_ = std::move(*o);
        // The program fd and the map handles exist only after load, so they are fetched
        // afterwards.
        auto loaded = obj_->load();
        if (!loaded) GTEST_SKIP() << "the kernel refused the classifier: " << loaded.error();
        prog_fd_ = obj_->program_fd();
        ASSERT_GE(prog_fd_, 0);
        v4_ = *VerdictMap::open(obj_->maps().verdict_map);
        v6_ = *VerdictMapV6::open(obj_->maps().verdict_map_v6);
        const auto maps = obj_->maps();
        open_ring(maps.events, &rec_.events);
        open_ring(maps.events_v6, &rec_.events_v6);
        open_ring(maps.sni_events, &rec_.sni);
        open_ring(maps.sni_events_v6, &rec_.sni_v6);
    }
    void TearDown() override {
        // If SetUp skipped before opening any ring, rings_ is empty and nothing is freed.
        for (auto* pb : rings_) perf_buffer__free(pb);
    }

    // Attaches a perf buffer with 8 pages per CPU to map m. The callback copies each sample into
    // sink, which points at a member vector of rec_. The assignment rec_ = {} in run replaces its
    // contents but keeps the same vector objects, so the pointer stays valid.
    void open_ring(const korvane::bpf::MapHandle& m, std::vector<Bytes>* sink) {
        ASSERT_TRUE(m.loaded()) << m.name();
        auto* pb = perf_buffer__new(
            m.fd(), 8,
            [](void* ctx, int, void* data, __u32 size) {
                auto* out = static_cast<std::vector<Bytes>*>(ctx);
                auto* p = static_cast<std::uint8_t*>(data);
                out->emplace_back(p, p + size);
            },
            nullptr, sink, nullptr);
        ASSERT_NE(pb, nullptr) << libbpf_error_text(-errno);
        rings_.push_back(pb);
    }

    // Runs the frame through the program; returns its verdict and collects
    // whatever it emitted.
    int run(const Bytes& frame) {
        // Stale records from earlier runs are drained and then discarded, so after this call rec_
        // holds only what this frame produced.
        rec_ = {};
        for (auto* pb : rings_) perf_buffer__consume(pb);
        rec_ = {};
        // The output buffer has 256 bytes of room beyond the input frame.
        Bytes out(frame.size() + 256);
        bpf_test_run_opts opts{};
        opts.sz = sizeof opts;
        opts.data_in = frame.data();
        opts.data_size_in = static_cast<__u32>(frame.size());
        opts.data_out = out.data();
        opts.data_size_out = static_cast<__u32>(out.size());
        opts.repeat = 1;
        EXPECT_EQ(bpf_prog_test_run_opts(prog_fd_, &opts), 0) << korvane::errno_text(errno);
        for (auto* pb : rings_) perf_buffer__consume(pb);
        // The tests read the classifier's tc action code: 0 (TC_ACT_OK) lets the frame pass and 2
        // (TC_ACT_SHOT) drops it.
        return static_cast<int>(opts.retval);
    }

    // The object's map of that name, as the kernel made it: the layout
    // checks go by the names the classifier's maps carry.
    korvane::bpf::MapHandle map_named(const char* name) const {
        const bpf_map* m = bpf_object__find_map_by_name(obj_->object(), name);
        // Yields an empty handle when no map has that name, so a caller's loaded() check fails.
        return m ? korvane::bpf::MapHandle::of(m) : korvane::bpf::MapHandle();
    }

    // Stores 1 under key, creating or overwriting the entry. The key must match the map's key
    // size: 4 bytes for the IPv4 lists, 16 for the IPv6 lists.
    void put_list(const char* map, const void* key) {
        std::uint8_t one = 1;
        ASSERT_EQ(bpf_map_update_elem(map_named(map).fd(), key, &one, BPF_ANY), 0);
    }

    // Byte-reverses an address. The IPv6 list keys and verdict keys store addresses in this
    // reversed order, as the lookups and records below expect.
    static std::array<std::uint8_t, 16> reversed(const std::array<std::uint8_t, 16>& a) {
        std::array<std::uint8_t, 16> r{};
        for (int i = 0; i < 16; ++i) r[i] = a[15 - i];
        return r;
    }

    std::uint32_t a4(const std::array<std::uint8_t, 4>& a) { return addr_v4_packet_order(a.data()); }

    std::unique_ptr<EgressObject> obj_;
    int prog_fd_ = -1;
    VerdictMap v4_;
    VerdictMapV6 v6_;
    std::vector<perf_buffer*> rings_;
    Records rec_;
};

// Each row gives a map's name, type, key size, value size and entry limit. The perf event arrays
// are sized to the count of possible CPUs.
TEST_F(EgressClassifier, MapsHaveTheirTypesAndSizes) {
    struct Row {
        const char* name;
        std::uint32_t type, key, value, max;
    };
    const int cpus = libbpf_num_possible_cpus();
    const Row rows[] = {
        {"ALLOWED_IPS", BPF_MAP_TYPE_HASH, 4, 1, 10000},
        {"ALLOWED_IPS_V6", BPF_MAP_TYPE_HASH, 16, 1, 10000},
        {"BLOCKED_IPS", BPF_MAP_TYPE_HASH, 4, 1, 10000},
        {"BLOCKED_IPS_V6", BPF_MAP_TYPE_HASH, 16, 1, 10000},
        {"EVENTS", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, static_cast<std::uint32_t>(cpus)},
        {"EVENTS_V6", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, static_cast<std::uint32_t>(cpus)},
        {"SNI_EVENTS", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, static_cast<std::uint32_t>(cpus)},
        {"SNI_EVENTS_V6", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, static_cast<std::uint32_t>(cpus)},
        {"SNI_SCRATCH", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 264, 1},
        {"SNI_SCRATCH_V6", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 288, 1},
        {"VERDICT_MAP", BPF_MAP_TYPE_HASH, 8, 1, 65536},
        {"VERDICT_MAP_V6", BPF_MAP_TYPE_HASH, 32, 1, 65536},
    };
    for (const auto& r : rows) {
        auto m = map_named(r.name);
        ASSERT_TRUE(m.loaded()) << r.name;
        EXPECT_EQ(m.type(), r.type) << r.name;
        EXPECT_EQ(m.key_size(), r.key) << r.name;
        EXPECT_EQ(m.value_size(), r.value) << r.name;
        EXPECT_EQ(m.max_entries(), r.max) << r.name;
    }
    bpf_prog_info info{};
    __u32 len = sizeof info;
    ASSERT_EQ(bpf_obj_get_info_by_fd(prog_fd_, &info, &len), 0);
    // SCHED_CLS is the program type used for tc classifiers.
    EXPECT_EQ(info.type, BPF_PROG_TYPE_SCHED_CLS);
    EXPECT_STREQ(info.name, "korvane_egress");
    EXPECT_TRUE(info.gpl_compatible);
}

TEST_F(EgressClassifier, VerdictKeyBytesAreThePortThenTheAddressInPacketOrder) {
    ASSERT_TRUE(v4_.update(a4(kDst), 443, 1));
    const std::uint8_t raw[8] = {0xBB, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x00, 0x00};
    // Starts at 9 so that a lookup which wrote nothing could not pass as a match.
    std::uint8_t value = 9;
    ASSERT_EQ(bpf_map_lookup_elem(v4_.fd(), raw, &value), 0);
    EXPECT_EQ(value, 1);

    ASSERT_TRUE(v6_.update(addr_v6_value(kDst6.data()), 443, 0));
    VerdictKeyV6 k{};
    // The IPv6 key holds the address byte-reversed beside the port.
    for (int i = 0; i < 16; ++i) k.addr[i] = kDst6[15 - i];
    k.port = 443;
    ASSERT_EQ(bpf_map_lookup_elem(v6_.fd(), &k, &value), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(EgressClassifier, VerdictHitsDecideWithoutRecordsAndMissesReport) {
    struct Case {
        const char* what;
        Bytes frame;
        std::optional<std::uint8_t> verdict;  // written for (kDst, port) first
        std::uint16_t port;
        int expect;
        std::size_t records;
    };
    // expect is the tc action; records is the count of miss records in EVENTS. The verdict key has
    // no protocol, so UDP hits the TCP entry. Under the 0x8100 ethertype and for ICMP and ARP, no
    // verdict or record applies.
    const Case cases[] = {
        {"tcp miss", ipv4_frame(kDst, kTcp, 80), std::nullopt, 80, 0, 1},
        {"tcp deny", ipv4_frame(kDst, kTcp, 443), 1, 443, 2, 0},
        {"udp deny shares the key", ipv4_frame(kDst, kUdp, 443), 1, 443, 2, 0},
        {"tcp allow", ipv4_frame(kDst, kTcp, 443), 0, 443, 0, 0},
        {"any non-zero value drops", ipv4_frame(kDst, kUdp, 8080), 7, 8080, 2, 0},
        {"other port misses", ipv4_frame(kDst, kTcp, 8443), std::nullopt, 8443, 0, 1},
        {"vlan tag passes untouched", ipv4_frame(kDst, kTcp, 443, {}, 0x8100), 1, 443, 0, 0},
        {"icmp passes without record", ipv4_frame(kDst, kIcmp, 0), 1, 0, 0, 0},
        {"arp passes", ether(0x0806), std::nullopt, 0, 0, 0},
        {"truncated transport header passes", truncated(ipv4_frame(kDst, kTcp, 443), 14 + 20 + 3), 1, 443, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes its verdict first and deletes it afterwards, so no entry carries over
        // into the next case.
        if (c.verdict) ASSERT_TRUE(v4_.update(a4(kDst), c.port, *c.verdict));
        EXPECT_EQ(run(c.frame), c.expect);
        EXPECT_EQ(rec_.events.size(), c.records);
        if (c.verdict) {
            std::uint64_t k = verdict_key_v4(a4(kDst), c.port);
            bpf_map_delete_elem(v4_.fd(), &k);
        }
    }
}

TEST_F(EgressClassifier, MissRecordCarriesAddressPortClassAndProtocol) {
    struct Case {
        std::uint8_t proto;
        std::uint16_t port;
        std::uint8_t cls;
    };
    // The class byte depends on the port and on the protocol: UDP 20 shares class 3 with TCP 21,
    // and UDP 5353 gets 0.
    const Case cases[] = {{kTcp, 80, 1},  {kTcp, 443, 2}, {kTcp, 21, 3},  {kUdp, 53, 4}, {kTcp, 22, 5},
                          {kTcp, 587, 6}, {kTcp, 465, 6}, {kUdp, 20, 3}, {kUdp, 5353, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(run(ipv4_frame(kDst, c.proto, c.port)), 0);
        ASSERT_EQ(rec_.events.size(), 1u);
        ASSERT_GE(rec_.events[0].size(), sizeof(TcEvent));
        TcEvent ev;
        std::memcpy(&ev, rec_.events[0].data(), sizeof ev);
        const Bytes raw(rec_.events[0].begin(), rec_.events[0].begin() + 20);
        // The first 20 record bytes: address at 4..7 in packet order, port at 10..11 low byte
        // first, class at 12, the value 2 at 13, protocol at 14, and zeros elsewhere.
        Bytes want(20, 0);
        std::memcpy(&want[4], kDst.data(), 4);
        want[10] = static_cast<std::uint8_t>(c.port);
        want[11] = static_cast<std::uint8_t>(c.port >> 8);
        want[12] = c.cls;
        want[13] = 2;
        want[14] = c.proto;
        EXPECT_EQ(raw, want);
    }
    // Every packet of an undecided destination reports, until a verdict exists.
    run(ipv4_frame(kDst, kTcp, 80));
    EXPECT_EQ(rec_.events.size(), 1u);
    // An allow verdict (value 0) ends the reporting for that address and port.
    ASSERT_TRUE(v4_.update(a4(kDst), 80, 0));
    run(ipv4_frame(kDst, kTcp, 80));
    EXPECT_TRUE(rec_.events.empty());
}

TEST_F(EgressClassifier, AddressListsApplyBeforeVerdicts) {
    // IPv4 list keys are the 4 address bytes exactly as they appear in the packet.
    put_list("BLOCKED_IPS", kDst.data());
    put_list("ALLOWED_IPS", kOther.data());
    ASSERT_TRUE(v4_.update(a4(kOther), 443, 1));
    // A blocked address drops every protocol, including ICMP, which no verdict can reach.
    EXPECT_EQ(run(ipv4_frame(kDst, kIcmp, 0)), 2);  // every protocol
    EXPECT_EQ(run(ipv4_frame(kDst, kTcp, 443)), 2);
    EXPECT_EQ(run(ipv4_frame(kOther, kTcp, 443)), 0);  // the allow list beats the verdict
    // rec_ holds only the last run here; the allow-listed frame produced no miss record.
    EXPECT_TRUE(rec_.events.empty());

    auto blocked6 = reversed(kDst6);
    put_list("BLOCKED_IPS_V6", blocked6.data());
    EXPECT_EQ(run(ipv6_frame(kDst6, kUdp, 53)), 2);
    // Loopback, multicast, link-local and ICMPv6 pass even when listed.
    for (auto a : {v6({}, 1), v6({0xff, 0x02}, 1), v6({0xfe, 0x80}, 1)}) {
        auto r = reversed(a);
        put_list("BLOCKED_IPS_V6", r.data());
        EXPECT_EQ(run(ipv6_frame(a, kTcp, 443)), 0);
        EXPECT_TRUE(rec_.events_v6.empty());
    }
    // ICMPv6 (next header 58) to a blocked address passes.
    EXPECT_EQ(run(ipv6_frame(kDst6, 58, 0)), 0);
}

TEST_F(EgressClassifier, Ipv6ExtensionHeadersAreWalkedUpToEight) {
    const auto addr = addr_v6_value(kDst6.data());
    // A deny verdict for kDst6:443, so a drop shows that the walk reached the TCP header.
    ASSERT_TRUE(v6_.update(addr, 443, 1));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> ext;
        int expect;
    };
    const Case cases[] = {
        {"none", {}, 2},
        {"hop, routing, fragment, destination", {0, 43, 44, 60}, 2},
        {"eight", {0, 60, 60, 60, 60, 60, 43, 44}, 2},
        {"nine", {0, 60, 60, 60, 60, 60, 60, 43, 44}, 0},
        {"one hop-by-hop header", {0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(ipv6_frame(kDst6, kTcp, 443, c.ext)), c.expect);
    }
    EXPECT_EQ(run(ipv6_frame(kDst6, 58, 0, {0})), 0);
    // Next header 59 means nothing follows; like ICMPv6 after a hop-by-hop header, it passes.
    EXPECT_EQ(run(ipv6_frame(kDst6, 59, 0, {0, 60})), 0);
    EXPECT_TRUE(rec_.events_v6.empty());
}

TEST_F(EgressClassifier, Ipv6MissRecord) {
    EXPECT_EQ(run(ipv6_frame(kDst6, kUdp, 53, {0})), 0);
    ASSERT_EQ(rec_.events_v6.size(), 1u);
    ASSERT_GE(rec_.events_v6[0].size(), 48u);
    const auto& r = rec_.events_v6[0];
    Bytes want(48, 0);
    // The 48-byte IPv6 record holds the reversed address at 16..31, the port's low byte at 34,
    // class 4 at 36, the value 2 at 37 and the protocol at 38.
    for (int i = 0; i < 16; ++i) want[16 + i] = kDst6[15 - i];
    want[34] = 53;
    want[36] = 4;
    want[37] = 2;
    want[38] = kUdp;
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 48), want);
    EXPECT_EQ(describe_tc_event_v6(*reinterpret_cast<const TcEventV6*>(r.data())),
              "TC event (v6): [2001:db8::10]:53 protocol=dns (cache miss at TC egress)");
}

TEST_F(EgressClassifier, ServerNameOfAClientHello) {
    const std::string name = "api.example.com";
    // A supported_groups extension (type 0x000a) comes first, so the parser must step over it
    // before reaching server_name.
    auto hello = client_hello({{0x000a, {0, 2, 0, 0x1d}}, {0, sni_ext(name)}});
    EXPECT_EQ(run(ipv4_frame(kDst, kTcp, 443, hello)), 0);
    ASSERT_EQ(rec_.events.size(), 1u);
    EXPECT_EQ(rec_.events[0][12], 2);
    ASSERT_EQ(rec_.sni.size(), 1u);
    ASSERT_GE(rec_.sni[0].size(), sizeof(SniEvent));
    SniEvent ev;
    std::memcpy(&ev, rec_.sni[0].data(), sizeof ev);
    // Unlike the IPv6 record, the IPv4 SNI record keeps the address in packet order.
    EXPECT_EQ(0, std::memcmp(ev.addr, kDst.data(), 4));
    EXPECT_EQ(ev.port, 443);
    EXPECT_EQ(ev.name_len, name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.name)), name);
    // The copied name is NUL-terminated right after its last byte.
    EXPECT_EQ(ev.name[name.size()], 0);

    EXPECT_EQ(run(ipv6_frame(kDst6, kTcp, 443, {}, hello)), 0);
    ASSERT_EQ(rec_.events_v6.size(), 1u);
    ASSERT_EQ(rec_.sni_v6.size(), 1u);
    SniEventV6 ev6;
    std::memcpy(&ev6, rec_.sni_v6[0].data(), sizeof ev6);
    EXPECT_EQ(ev6.port, 443);
    EXPECT_EQ(ev6.name_len, name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev6.name)), name);
    // The IPv6 SNI address is reversed: its first byte is the last byte of kDst6.
    EXPECT_EQ(ev6.addr[0], kDst6[15]);
}

TEST_F(EgressClassifier, ClientHellosWithoutAUsableNameGiveOnlyTheMissRecord) {
    std::vector<ExtSpec> filler;
    // 32 empty extensions with distinct types, placed ahead of server_name to probe how many the
    // parser will scan.
    for (int i = 0; i < 32; ++i) filler.push_back({static_cast<std::uint16_t>(0x1000 + i), {}});
    auto thirty_third = filler;
    thirty_third.push_back({0, sni_ext("late.example")});
    auto thirty_second = std::vector<ExtSpec>(filler.begin(), filler.begin() + 31);
    thirty_second.push_back({0, sni_ext("last.example")});

    struct Case {
        const char* what;
        Bytes payload;
        std::size_t sni;
    };
    const Case cases[] = {
        {"32nd extension", client_hello(thirty_second), 1},
        {"33rd extension", client_hello(thirty_third), 0},
        {"name of 254 bytes", client_hello({{0, sni_ext(std::string(254, 'a'))}}), 0},
        {"name of 253 bytes", client_hello({{0, sni_ext(std::string(253, 'a'))}}), 1},
        {"name of length 0", client_hello({{0, sni_ext("")}}), 0},
        {"name type 1 first", client_hello({{0, sni_ext("x.example", 1)}}), 0},
        {"not a handshake", Bytes{23, 3, 3, 0, 5, 1, 2, 3, 4, 5}, 0},
        {"truncated hello", Bytes{22, 3, 1, 0, 200, 1, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(ipv4_frame(kDst, kTcp, 443, c.payload)), 0);
        EXPECT_EQ(rec_.events.size(), 1u);
        EXPECT_EQ(rec_.sni.size(), c.sni);
    }
    // A declared length past the frame copies what is there and stops.
    auto cut = client_hello({{0, sni_ext("short.example", 0, 200)}});
    EXPECT_EQ(run(ipv4_frame(kDst, kTcp, 443, cut)), 0);
    ASSERT_EQ(rec_.sni.size(), 1u);
    SniEvent ev;
    std::memcpy(&ev, rec_.sni[0].data(), sizeof ev);
    // name_len reports the declared 200, while name holds only the 13 bytes actually in the frame,
    // NUL-terminated.
    EXPECT_EQ(ev.name_len, 200);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.name)), "short.example");
}

TEST_F(EgressClassifier, RealClientHelloNamesAreFound) {
    for (const char* file : {"clienthello_curl.bin", "clienthello_openssl.bin"}) {
        SCOPED_TRACE(file);
        FILE* f = std::fopen((std::string(KORVANE_SOURCE_DIR) + "/tests/data/net/" + file).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Reads at most 4096 bytes of each captured hello from the source tree's test data.
        Bytes hello(4096);
        hello.resize(std::fread(hello.data(), 1, hello.size(), f));
        std::fclose(f);
        EXPECT_EQ(run(ipv4_frame(kDst, kTcp, 443, hello)), 0);
        ASSERT_EQ(rec_.sni.size(), 1u);
        SniEvent ev;
        std::memcpy(&ev, rec_.sni[0].data(), sizeof ev);
        EXPECT_GT(ev.name_len, 0);
        // The reported length must equal the length of the NUL-terminated name.
        EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(ev.name)), ev.name_len);
    }
}

}  // namespace
