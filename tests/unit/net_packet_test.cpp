// IPv4/IPv6 and TCP/UDP parsing of queued packets.

#include <gtest/gtest.h>

#include <vector>

#include "backend/mod/packet.hpp"

using namespace korvane::backend;
using korvane::protocol::IpAddr;

namespace {

using Buf = std::vector<std::uint8_t>;

// Writes v in network byte order, high byte first, at b[i] and b[i+1]. operator[] does no bounds
// check, so the caller must already have sized b to hold index i+1.
void put16(Buf& b, std::size_t i, std::uint16_t v) {
    b[i] = std::uint8_t(v >> 8);
    b[i + 1] = std::uint8_t(v);
}

// Builds a zero-filled TCP header of doff_words*4 bytes, never fewer than 20. The words past the
// fifth stand in as options. For example, doff_words 8 gives 32 bytes, so the parser must skip 12
// option bytes before the payload.
Buf tcp_header(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
               std::uint8_t doff_words = 5) {
    Buf t(std::size_t(doff_words) * 4 < 20 ? 20 : std::size_t(doff_words) * 4, 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    for (int i = 0; i < 4; ++i) {
        t[4 + i] = std::uint8_t(seq >> (24 - 8 * i));
        t[8 + i] = std::uint8_t(ack >> (24 - 8 * i));
    }
    // The data offset goes in the high nibble of byte 12. The flags byte 0x18 sets PSH and ACK, so
    // the segment is never a bare SYN.
    t[12] = std::uint8_t(doff_words << 4);
    t[13] = 0x18;
    return t;
}

// The length field counts the 8 header bytes plus a payload that the caller appends afterwards.
// For example, payload 3 gives 11. The checksum stays zero.
Buf udp_header(std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
    Buf u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, std::uint16_t(8 + payload));
    return u;
}

Buf ipv4(std::uint8_t proto, const Buf& transport, std::string_view payload = {}, std::uint8_t ihl = 5) {
    Buf p(std::size_t(ihl) * 4 < 20 ? 20 : std::size_t(ihl) * 4, 0);
    p[0] = std::uint8_t(0x40 | ihl);
    p[9] = proto;
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
    p[16] = 93, p[17] = 184, p[18] = 216, p[19] = 34;
    p.insert(p.end(), transport.begin(), transport.end());
    p.insert(p.end(), payload.begin(), payload.end());
    put16(p, 2, std::uint16_t(p.size()));
    return p;
}

const std::uint8_t kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

// Uses a fixed 40-byte header with version 6, payload length rest.size(), next header `next` and
// hop limit 64. The source is 2001:db8::1 and the destination is copied from dst. Any extension
// headers and the transport are carried in rest.
Buf ipv6(std::uint8_t next, const Buf& rest, const std::uint8_t* dst = kDst6) {
    Buf p(40, 0);
    p[0] = 0x60;
    put16(p, 4, std::uint16_t(rest.size()));
    p[6] = next;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    std::copy(dst, dst + 16, p.begin() + 24);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// a is taken by value so the copy can be extended and returned without touching the caller's
// buffer.
Buf cat(Buf a, const Buf& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the payload into a string so EXPECT_EQ compares text. The payload lies inside the parsed
// buffer, so that buffer must still be alive here.
std::string payload_of(const PacketView& v) { return std::string(v.payload.begin(), v.payload.end()); }

}  // namespace

TEST(PacketParse, Ipv4TcpAndUdp) {
    auto p = ipv4(6, tcp_header(40000, 443, 1000, 2000), "hello");
    auto v = parse_packet(p);
    ASSERT_EQ(v.kind, PacketKind::Tcp);
    EXPECT_EQ(v.dst, IpAddr::v4(93, 184, 216, 34));
    EXPECT_EQ(v.src, IpAddr::v4(10, 0, 0, 2));
    EXPECT_EQ(v.src_port, 40000);
    EXPECT_EQ(v.dst_port, 443);
    EXPECT_EQ(v.tcp_seq, 1000u);
    EXPECT_EQ(v.tcp_ack, 2000u);
    EXPECT_EQ(payload_of(v), "hello");

    // TCP options are skipped by the data offset.
    auto opts = ipv4(6, tcp_header(1, 80, 0, 0, 8), "data");
    // With a data offset of 8 the header is 32 bytes. A parser that started the payload at byte 20
    // would return the option bytes followed by "data".
    EXPECT_EQ(payload_of(parse_packet(opts)), "data");

    auto udp = ipv4(17, udp_header(5353, 53, 3), "dns");
    auto u = parse_packet(udp);
    ASSERT_EQ(u.kind, PacketKind::Udp);
    EXPECT_EQ(u.dst_port, 53);
    EXPECT_EQ(payload_of(u), "dns");

    // Bytes beyond the total length (link padding) are not payload.
    auto padded = ipv4(17, udp_header(1, 2, 3), "abc");
    // The total length stays 20+8+3 = 31, so the four extra zero bytes must be cut off.
    padded.insert(padded.end(), {0, 0, 0, 0});
    EXPECT_EQ(payload_of(parse_packet(padded)), "abc");

    // IPv4 options: the transport starts after IHL words.
    auto with_opts = ipv4(17, udp_header(1, 9, 2), "ok", 6);
    auto w = parse_packet(with_opts);
    EXPECT_EQ(w.dst_port, 9);
    EXPECT_EQ(payload_of(w), "ok");

    // ICMP (protocol 1) yields no ports and no payload. GRE (47) is recognised but not parsed
    // further.
    auto icmp = parse_packet(ipv4(1, Buf(8, 0)));
    EXPECT_EQ(icmp.kind, PacketKind::Icmp);
    EXPECT_EQ(icmp.dst_port, 0);
    EXPECT_TRUE(icmp.payload.empty());
    EXPECT_EQ(parse_packet(ipv4(47, Buf(8, 0))).kind, PacketKind::OtherProtocol);  // GRE
}

TEST(PacketParse, Malformed) {
    struct Case {
        Buf packet;
        PacketKind kind;
        ParseFailure failure;
    };
    auto ihl_past_end = ipv4(6, tcp_header(1, 2, 0, 0));
    ihl_past_end[0] = 0x4F;  // 60-byte header in a 40-byte packet
    auto doff_past_end = ipv4(6, tcp_header(1, 2, 0, 0));
    doff_past_end[20 + 12] = 0xF0;  // 60-byte TCP header in a 20-byte segment
    auto total_short = ipv4(6, tcp_header(1, 2, 0, 0), "payload");
    put16(total_short, 2, 30);  // total length cuts the TCP header
    // Each malformed case sits just below a minimum. Ten bytes is under the 20-byte IPv4 header,
    // 19 bytes is under a 20-byte TCP header, 7 bytes is under the 8-byte UDP header, and 39 bytes
    // is under the 40-byte IPv6 header.
    const std::vector<Case> cases = {
        {Buf(10, 0x45), PacketKind::Malformed, ParseFailure::Ipv4},
        {ihl_past_end, PacketKind::Malformed, ParseFailure::Ipv4},
        {Buf(ipv4(6, Buf(19, 0))), PacketKind::Malformed, ParseFailure::Tcp},
        {doff_past_end, PacketKind::Malformed, ParseFailure::Tcp},
        {total_short, PacketKind::Malformed, ParseFailure::Tcp},
        {ipv4(17, Buf(7, 0)), PacketKind::Malformed, ParseFailure::Udp},
        {Buf(39, 0x60), PacketKind::Malformed, ParseFailure::Ipv6},
        {ipv6(6, Buf(19, 0)), PacketKind::Malformed, ParseFailure::TcpInIpv6},
        {ipv6(17, Buf(7, 0)), PacketKind::Malformed, ParseFailure::UdpInIpv6},
        // Hop-by-hop header claiming 16 bytes with 8 present, then TCP.
        {ipv6(0, Buf{6, 1, 0, 0, 0, 0, 0, 0}), PacketKind::Malformed, ParseFailure::TcpInIpv6},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto v = parse_packet(cases[i].packet);
        EXPECT_EQ(v.kind, cases[i].kind) << i;
        EXPECT_EQ(v.failure, cases[i].failure) << i;
        // A failed parse never exposes a payload, whatever part of the packet was readable.
        EXPECT_TRUE(v.payload.empty()) << i;
    }
    // An empty buffer has its own kind rather than Malformed. The 3-byte buffer with version
    // nibble 5 is reported as UnknownVersion with version 5 before any length check applies.
    EXPECT_EQ(parse_packet(Buf{}).kind, PacketKind::Empty);
    auto unknown = parse_packet(Buf{0x50, 0, 0});
    EXPECT_EQ(unknown.kind, PacketKind::UnknownVersion);
    EXPECT_EQ(unknown.version, 5);
    EXPECT_EQ(parse_failure_name(ParseFailure::TcpInIpv6), "TCP in IPv6");

    // A SYN (offset == segment length) is a TCP packet with no payload.
    auto syn = parse_packet(ipv4(6, tcp_header(1, 2, 0, 0)));
    EXPECT_EQ(syn.kind, PacketKind::Tcp);
    EXPECT_TRUE(syn.payload.empty());
}

TEST(PacketParse, Ipv6ChainsAndSpecialDestinations) {
    // The addresses come back in compressed text form, with the zero runs of the builder's
    // addresses folded into "::".
    auto tp = ipv6(6, cat(tcp_header(5000, 443, 7, 8), Buf{'h', 'i'}));
    auto t = parse_packet(tp);
    ASSERT_EQ(t.kind, PacketKind::Tcp);
    EXPECT_EQ(t.dst.to_string(), "2001:db8::10");
    EXPECT_EQ(t.src.to_string(), "2001:db8::1");
    EXPECT_EQ(payload_of(t), "hi");

    // Hop-by-hop (8 bytes) then fragment (8 bytes) then UDP.
    Buf chain = {44, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0};
    // The hop-by-hop header's first byte, 44, names the fragment header next, and the fragment
    // header's first byte, 17, names UDP. Both length bytes are 0, meaning 8 bytes each, so UDP
    // starts at offset 40+16.
    auto up = ipv6(0, cat(cat(chain, udp_header(1, 53, 1)), Buf{'q'}));
    auto u = parse_packet(up);
    ASSERT_EQ(u.kind, PacketKind::Udp);
    EXPECT_EQ(u.dst_port, 53);
    EXPECT_EQ(payload_of(u), "q");

    // ICMPv6 (58) gets its own kind. Header 50 is not walked through and is not a transport, so it
    // falls to OtherProtocol.
    EXPECT_EQ(parse_packet(ipv6(58, Buf(8, 0))).kind, PacketKind::Icmpv6);
    EXPECT_EQ(parse_packet(ipv6(50, Buf(8, 0))).kind, PacketKind::OtherProtocol);
    // Nine destination-options headers: the ninth is left over.
    Buf nine;
    // Each 8-byte destination-options header names another one (60) with length byte 0. The walk
    // gives up with OtherProtocol, not Malformed.
    for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {60, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(parse_packet(ipv6(60, nine)).kind, PacketKind::OtherProtocol);
    // A truncated extension header ends the walk at its own type.
    EXPECT_EQ(parse_packet(ipv6(0, Buf{6})).kind, PacketKind::OtherProtocol);

    const std::uint8_t ff02[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t fe80[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    // Multicast ff02::1, link-local fe80::1 and loopback ::1 destinations all report LocalV6
    // rather than Tcp.
    for (auto* d : {ff02, fe80, lo}) EXPECT_EQ(parse_packet(ipv6(6, Buf(20, 0), d)).kind, PacketKind::LocalV6);
    auto m = parse_packet(ipv6(6, tcp_header(1, 443, 0, 0), mapped));
    EXPECT_EQ(m.kind, PacketKind::Ipv4Mapped);
    EXPECT_EQ(m.dst, IpAddr::v4(1, 2, 3, 4));
    EXPECT_EQ(m.dst_port, 0);
    // With mapping turned off, the same packet parses as ordinary TCP and keeps port 443.
    auto plain = parse_packet(ipv6(6, tcp_header(1, 443, 0, 0), mapped), ParseOptions{.map_ipv4_mapped = false});
    EXPECT_EQ(plain.kind, PacketKind::Tcp);
    EXPECT_EQ(plain.dst_port, 443);
}

// Every prefix, from 0 bytes up to the whole packet, is copied into its own vector so the buffer
// ends exactly at the cut. Any payload returned must lie between b.data() and its end.
TEST(PacketParse, EveryTruncationStaysInBounds) {
    const std::vector<Buf> packets = {
        ipv4(6, tcp_header(1, 443, 5, 6, 8), "payload"),
        ipv4(17, udp_header(1, 53, 4), "abcd"),
        ipv6(0, cat(Buf{44, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}, tcp_header(1, 2, 3, 4))),
    };
    for (const auto& full : packets) {
        for (std::size_t cut = 0; cut <= full.size(); ++cut) {
            Buf b(full.begin(), full.begin() + cut);
            auto v = parse_packet(b);
            if (!v.payload.empty()) {
                EXPECT_GE(v.payload.data(), b.data());
                EXPECT_LE(v.payload.data() + v.payload.size(), b.data() + b.size());
            }
        }
    }
}
