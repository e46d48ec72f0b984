// What the queue reads of a TCP stream: the SYN's record, and which data
// segments a receiver would take as the stream's next bytes.
#include <gtest/gtest.h>

#include "backend/mod/packet.hpp"
#include "backend/queue/stream_start.hpp"
#include "backend/queue/syn_table.hpp"
#include "support/packet_builders.hpp"
#include "support/tcp_segment.hpp"

namespace korvane::backend {
namespace {

using test::TcpSegmentShape;

constexpr std::uint32_t kIsn = 0xfffffff0;  // the stream wraps past zero
constexpr std::uint32_t kTsval = 1000;

std::vector<std::uint8_t> syn_packet(bool v6, std::vector<std::uint8_t> options) {
    TcpSegmentShape s{.v6 = v6, .seq = kIsn, .ack = 0, .flags = 0x02};
    s.options = std::move(options);
    return test::tcp_segment(s);
}

TEST(SynRecord, ReadsWhatLaterSegmentsMustAgreeWith) {
    for (bool v6 : {false, true}) {
        auto options = test::timestamps_option(kTsval);
        const auto md5 = test::md5_option();
        options.insert(options.end(), md5.begin(), md5.end());
        const auto p = syn_packet(v6, options);
        const auto r = read_syn(p, parse_packet(p));
        ASSERT_TRUE(r) << v6;
        EXPECT_EQ(r->seq, kIsn);
        EXPECT_EQ(r->ttl, 64);
        EXPECT_EQ(r->ip_header_len, v6 ? 40 : 20);
        EXPECT_TRUE(r->timestamps);
        EXPECT_EQ(r->tsval, kTsval);
        EXPECT_TRUE(r->md5);
        EXPECT_FALSE(r->auth);
    }
    // Not a SYN of an opening, or options a receiver cannot read.
    TcpSegmentShape synack{.seq = kIsn, .flags = 0x12};
    const auto sa = test::tcp_segment(synack);
    EXPECT_FALSE(read_syn(sa, parse_packet(sa)));
    const auto bad = syn_packet(false, {8, 12, 0, 0});  // timestamps of the wrong length
    EXPECT_FALSE(read_syn(bad, parse_packet(bad)));
}

struct Case {
    const char* what;
    TcpSegmentShape shape;
    std::uint32_t next;       // where the stream read so far continues
    bool take;
    std::uint32_t skip = 0;
    bool checksum_pending = false;
};

TEST(StreamOffer, TakesOnlyWhatTheReceiverTakesInOrder) {
    const auto ts = [](std::uint32_t v) { return test::timestamps_option(v); };
    const std::uint32_t first = kIsn + 1;
    const std::vector<Case> cases = {
        {"the stream's first bytes", {.seq = first, .options = ts(kTsval)}, first, true},
        {"a later timestamp", {.seq = first, .options = ts(kTsval + 5)}, first, true},
        {"no timestamp: the server may have declined them", {.seq = first}, first, true},
        {"a higher TTL", {.seq = first, .ttl = 65, .options = ts(kTsval)}, first, true},
        {"a retransmission reaching past what was read", {.seq = first, .options = ts(kTsval)}, first + 4, true, 4},
        {"a checksum not computed yet",
         {.seq = first, .options = ts(kTsval), .good_checksum = false}, first, true, 0, true},
        {"a wrong checksum", {.seq = first, .options = ts(kTsval), .good_checksum = false}, first, false},
        {"after a gap", {.seq = first + 10, .options = ts(kTsval)}, first, false},
        {"before the stream", {.seq = kIsn - 3, .options = ts(kTsval)}, first, false},
        {"a lower TTL", {.seq = first, .ttl = 63, .options = ts(kTsval)}, first, false},
        {"a timestamp older than the SYN's", {.seq = first, .options = ts(kTsval - 1)}, first, false},
        {"no ACK", {.seq = first, .flags = 0x08, .options = ts(kTsval)}, first, false},
        {"a RST", {.seq = first, .flags = 0x14, .options = ts(kTsval)}, first, false},
        {"a SYN of another opening", {.seq = first, .flags = 0x02, .options = ts(kTsval)}, first, false},
        {"IP options the SYN had not", {.seq = first, .ip_options = true, .options = ts(kTsval)}, first, false},
        {"an MD5 signature the SYN had not", {.seq = first, .options = test::md5_option()}, first, false},
        {"a malformed option list", {.seq = first, .options = {8, 40, 1, 1}}, first, false},
    };
    const auto data = test::bytes("GET / HTTP/1.1\r\n");
    for (bool v6 : {false, true}) {
        const auto sp = syn_packet(v6, test::timestamps_option(kTsval));
        const auto syn = read_syn(sp, parse_packet(sp));
        ASSERT_TRUE(syn);
        for (const auto& c : cases) {
            auto shape = c.shape;
            shape.v6 = v6;
            if (v6 && shape.ip_options) continue;
            const auto p = test::tcp_segment(shape, data);
            const auto view = parse_packet(p);
            const auto offer = offer_segment(p, view, *syn, c.next, c.checksum_pending);
            EXPECT_EQ(offer.take, c.take) << c.what << (v6 ? " (IPv6)" : "");
            if (offer.take) EXPECT_EQ(offer.skip, c.skip) << c.what;
            if (!offer.take) EXPECT_FALSE(offer.why.empty()) << c.what;
        }
    }
}

TEST(StreamOffer, TcpFastOpenDataFollowsItsOwnSyn) {
    TcpSegmentShape s{.seq = kIsn, .ack = 0, .flags = 0x02};
    const auto p = test::tcp_segment(s, test::bytes("hello"));
    const auto view = parse_packet(p);
    const auto syn = read_syn(p, view);
    ASSERT_TRUE(syn);
    EXPECT_EQ(data_seq(view), kIsn + 1);
    EXPECT_TRUE(offer_segment(p, view, *syn, kIsn + 1, false).take);
}

TEST(SynTable, KeepsTheNewestOpeningWithinItsBound) {
    SynTable t(2);
    const auto conn = [](std::uint16_t port) {
        return TcpConnection{protocol::IpAddr::v4(10, 0, 0, 1), protocol::IpAddr::v4(10, 0, 0, 2), port, 80};
    };
    t.note(conn(1), SynRecord{.seq = 1});
    t.note(conn(2), SynRecord{.seq = 2});
    t.note(conn(1), SynRecord{.seq = 11});  // a new opening on the same ports
    t.note(conn(3), SynRecord{.seq = 3});   // the oldest (port 2) goes
    EXPECT_EQ(t.find(conn(1))->seq, 11u);
    EXPECT_FALSE(t.find(conn(2)));
    EXPECT_EQ(t.find(conn(3))->seq, 3u);
    EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace korvane::backend
