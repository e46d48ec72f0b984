// Forged rejection packets, byte for byte, with checksums verified by a
// separate routine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/mod/ip_convert.hpp"
#include "backend/packet_inject/forge.hpp"
#include "support/packet_builders.hpp"

using namespace korvane::backend::inject;
using korvane::protocol::IpAddr;
using korvane::backend::from_asio;
using boost::asio::ip::make_address;

namespace {

using Buf = std::vector<std::uint8_t>;

// Independent ones'-complement check: summing a segment together with its
// pseudo-header, checksum field included, must give 0xFFFF.
std::uint16_t ones_sum(const Buf& data) {
    // Adds the buffer as big-endian 16-bit words and folds the carry back in after each addition,
    // so the running sum never exceeds 0xFFFF. For example, 0xFFFF + 0x0001 = 0x10000 folds to
    // 0x0001.
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        std::uint16_t w = std::uint16_t(data[i] << 8);
        // On an odd length the last byte is the high half of a word whose low half is zero. The
        // "abc" packet below takes this branch.
        if (i + 1 < data.size()) w |= data[i + 1];
        s += w;
        s = (s & 0xFFFF) + (s >> 16);
    }
    return std::uint16_t(s);
}

// Builds 12 bytes for IPv4: source, destination, zero, protocol and a 16-bit length. For IPv6 it
// builds 40 bytes: the addresses, a 32-bit length whose top half is zero, three zero bytes and the
// protocol.
Buf pseudo(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::size_t len) {
    Buf p(src.data(), src.data() + src.size());
    p.insert(p.end(), dst.data(), dst.data() + dst.size());
    // The address family is taken from src alone, so dst must be of the same family.
    if (src.is_v4()) {
        p.insert(p.end(), {0, proto, std::uint8_t(len >> 8), std::uint8_t(len)});
    } else {
        p.insert(p.end(), {0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0, 0, 0, proto});
    }
    return p;
}

// Because the segment's own checksum field is included in the sum, a correct checksum makes the
// total come out as 0xFFFF. Callers pass the reply's direction, with the original destination as
// the source.
bool transport_checksum_ok(const boost::asio::ip::address& src, const boost::asio::ip::address& dst,
                           std::uint8_t proto, const Buf& seg) {
    Buf all = pseudo(from_asio(src), from_asio(dst), proto, seg.size());
    all.insert(all.end(), seg.begin(), seg.end());
    return ones_sum(all) == 0xFFFF;
}

// Reads four bytes big-endian starting at i. The caller must make sure i + 3 is inside the buffer.
std::uint32_t be32(const Buf& b, std::size_t i) {
    return std::uint32_t(b[i]) << 24 | std::uint32_t(b[i + 1]) << 16 | std::uint32_t(b[i + 2]) << 8 | b[i + 3];
}

// The fields have distinct values so their bytes can be recognised in the output. Port 40000 is
// 0x9C40, and it appears as the destination port of the reply.
TcpRejectInfo reject_info() {
    TcpRejectInfo r;
    r.tcp_seq = 0x11223344;
    r.tcp_ack = 0xAABBCCDD;
    r.src_port = 40000;
    r.dst_port = 80;
    r.src_addr = make_address("10.0.0.2");
    r.dst_addr = make_address("192.0.2.7");
    r.is_http = true;
    return r;
}

}  // namespace

TEST(ForgeTcp, ResetBytes) {
    auto info = reject_info();
    auto rst = build_tcp_reset(info);
    ASSERT_TRUE(rst);
    const Buf expected_head = {
        0x45, 0x00, 0x00, 40,  0, 0, 0, 0, 64, 6, 0, 0,  // IPv4 header, id/checksum left to the kernel
        192,  0,    2,    7,   10, 0, 0, 2,               // from the destination to the sender
        0x00, 80,   0x9C, 0x40,                           // ports swapped
        0xAA, 0xBB, 0xCC, 0xDD,                           // seq = the segment's ack
        0,    0,    0,    0,                              // ack 0
        0x50, 0x04, 0,    0,                              // offset 5, RST, window 0
    };
    // 40 bytes is a 20-byte IPv4 header plus a 20-byte TCP header with no options and no payload.
    ASSERT_EQ(rst->size(), 40u);
    // Bytes 36 and 37 hold the TCP checksum, which is checked by the sum on the next lines
    // instead.
    EXPECT_EQ(Buf(rst->begin(), rst->begin() + 36), expected_head);
    EXPECT_EQ((*rst)[38], 0);
    EXPECT_EQ((*rst)[39], 0);
    // The TCP segment starts at byte 20 because the IP header length nibble is 5.
    Buf seg(rst->begin() + 20, rst->end());
    EXPECT_TRUE(transport_checksum_ok(info.dst_addr, info.src_addr, 6, seg));

    // With an IPv6 source address, both TCP builders give back nothing.
    info.src_addr = make_address("2001:db8::1");
    EXPECT_FALSE(build_tcp_reset(info));
    EXPECT_FALSE(build_http_forbidden(info, "x"));
}

TEST(ForgeTcp, HttpForbiddenAndFollowingReset) {
    auto info = reject_info();
    info.rejection_message = "Blocked by ops";  // 14 bytes
    // "Blocked by ops" is 14 bytes, which sets Content-Length 14. The default "Access denied."
    // checked below is also 14 bytes.
    const std::string response = http_forbidden_response(info.rejection_message);
    EXPECT_EQ(response,
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
              "Connection: close\r\n\r\nBlocked by ops");
    EXPECT_TRUE(http_forbidden_response(std::nullopt)
                    .ends_with("Content-Length: 14\r\nConnection: close\r\n\r\nAccess denied."));

    auto pkt = build_http_forbidden(info, response);
    ASSERT_TRUE(pkt);
    ASSERT_EQ(pkt->size(), 40 + response.size());
    // Bytes 2 and 3 are the IPv4 total length, which counts the headers and the payload.
    EXPECT_EQ(((*pkt)[2] << 8 | (*pkt)[3]), int(40 + response.size()));
    EXPECT_EQ(be32(*pkt, 24), 0xAABBCCDDu);
    EXPECT_EQ(be32(*pkt, 28), 0x11223345u);  // seq + 1
    // A data offset of 5 words (20 bytes) puts the HTTP payload at byte 40.
    EXPECT_EQ((*pkt)[32], 0x50);
    EXPECT_EQ((*pkt)[33], 0x18);  // PSH, ACK
    EXPECT_EQ((*pkt)[34], 0xFF);
    EXPECT_EQ((*pkt)[35], 0xFF);
    EXPECT_EQ(std::string(pkt->begin() + 40, pkt->end()), response);
    EXPECT_TRUE(transport_checksum_ok(info.dst_addr, info.src_addr, 6, Buf(pkt->begin() + 20, pkt->end())));

    // The reset after it continues the sequence, wrapping modulo 2^32.
    info.tcp_ack = 0xFFFFFFF0;
    // after_response advances tcp_ack by the payload length, so the reset's sequence number
    // follows the response. The response is 105 bytes, and 0xFFFFFFF0 + 105 wraps to 89.
    auto next = after_response(info, response.size());
    EXPECT_EQ(next.tcp_ack, std::uint32_t(0xFFFFFFF0u + response.size()));
    auto rst = build_tcp_reset(next);
    EXPECT_EQ(be32(*rst, 24), std::uint32_t(0xFFFFFFF0u + response.size()));
    EXPECT_TRUE(transport_checksum_ok(info.dst_addr, info.src_addr, 6, Buf(rst->begin() + 20, rst->end())));

    // Odd-length payloads checksum correctly too.
    auto odd = build_http_forbidden(reject_info(), "abc");
    EXPECT_TRUE(transport_checksum_ok(info.dst_addr, info.src_addr, 6, Buf(odd->begin() + 20, odd->end())));
}

namespace {
// With one additional record (EDNS OPT), which the answer drops.
Buf query(std::uint16_t qtype, std::uint8_t flags_hi = 0x01) {
    return korvane::test::bytes(korvane::test::dns_message({.names = {"www.example"},
                                                            .qtype = qtype,
                                                            .id = 0xBEEF,
                                                            .flags = std::uint16_t(flags_hi << 8 | 0x20),
                                                            .arcount = 1,
                                                            .after = std::string(korvane::test::kEdnsOpt)}));
}
const IpAddr kRedirect = IpAddr::v4(127, 127, 127, 127);
}  // namespace

TEST(ForgeDns, AnswerForTypeA) {
    auto q = query(1);
    auto a = build_dns_redirect_answer(q, kRedirect, 1);
    ASSERT_TRUE(a);
    // 0x8580 sets QR, AA, RD and RA with rcode 0. The answer count is 1 and the additional count
    // is 0 because the OPT record is left out.
    Buf expected = {0xBE, 0xEF, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    expected.insert(expected.end(), q.begin() + 12, q.begin() + 12 + 13 + 4);
    // 0xC00C points back to the question name at offset 12. Then come type A, class IN, TTL 1,
    // RDLENGTH 4 and the address.
    expected.insert(expected.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 0x7F, 0x7F, 0x7F, 0x7F});
    EXPECT_EQ(*a, expected);

    auto ttl = build_dns_redirect_answer(q, boost::asio::ip::make_address_v4("127.127.127.127"), 0x01020304);
    // The TTL sits ten bytes from the end, ahead of the 2-byte RDLENGTH and the 4-byte address.
    EXPECT_EQ(Buf(ttl->end() - 10, ttl->end() - 6), (Buf{1, 2, 3, 4}));
}

TEST(ForgeDns, AaaaGetsEmptyAnswer) {
    auto q = query(28);
    auto a = build_dns_redirect_answer(q, kRedirect, 1);
    ASSERT_TRUE(a);
    // AAAA echoes the question with an answer count of 0 and adds no record.
    Buf expected = {0xBE, 0xEF, 0x85, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), q.begin() + 12, q.begin() + 12 + 17);
    EXPECT_EQ(*a, expected);
}

TEST(ForgeDns, RefusedQueries) {
    auto q = query(1);
    // Each of these is refused: a bare 12-byte header, the QR bit set, QDCOUNT low byte cleared,
    // and a compression pointer where the name should start.
    EXPECT_FALSE(build_dns_redirect_answer(Buf(q.begin(), q.begin() + 12), kRedirect, 1));
    EXPECT_FALSE(build_dns_redirect_answer(query(1, 0x81), kRedirect, 1));  // a response
    auto no_question = q;
    no_question[5] = 0;
    EXPECT_FALSE(build_dns_redirect_answer(no_question, kRedirect, 1));
    auto pointer = q;
    pointer[12] = 0xC0;
    EXPECT_FALSE(build_dns_redirect_answer(pointer, kRedirect, 1));
    // Every truncation before the end of type and class.
    for (std::size_t cut = 13; cut < 12 + 13 + 4; ++cut)
        EXPECT_FALSE(build_dns_redirect_answer(Buf(q.begin(), q.begin() + cut), kRedirect, 1)) << cut;
    // 29 bytes holds the whole question without the OPT record. It is accepted even though ARCOUNT
    // still says 1.
    EXPECT_TRUE(build_dns_redirect_answer(Buf(q.begin(), q.begin() + 29), kRedirect, 1));
}

TEST(ForgeDns, Datagrams) {
    DnsRedirectInfo info;
    info.dst_port = 53;
    info.src_port = 51515;
    info.dst_addr = make_address("192.0.2.53");
    info.src_addr = make_address("10.0.0.2");
    auto answer = *build_dns_redirect_answer(query(1), kRedirect, 1);
    auto d4 = build_ipv4_dns_datagram(info, answer);
    // 28 bytes is a 20-byte IPv4 header plus an 8-byte UDP header. The UDP checksum is left at
    // zero, which IPv4 permits.
    ASSERT_EQ(d4.size(), 28 + answer.size());
    const Buf head = {0x45, 0, std::uint8_t(d4.size() >> 8), std::uint8_t(d4.size()), 0, 0, 0, 0, 64, 17, 0, 0,
                      192,  0, 2, 53, 10, 0, 0, 2,
                      0, 53, 0xC9, 0x3B, std::uint8_t((8 + answer.size()) >> 8), std::uint8_t(8 + answer.size()),
                      0, 0};
    EXPECT_EQ(Buf(d4.begin(), d4.begin() + 28), head);
    EXPECT_EQ(Buf(d4.begin() + 28, d4.end()), answer);

    info.dst_addr = make_address("2001:db8::53");
    info.src_addr = make_address("2001:db8::2");
    auto d6 = build_ipv6_dns_segment(info, answer);
    ASSERT_EQ(d6.size(), 8 + answer.size());
    EXPECT_EQ(Buf(d6.begin(), d6.begin() + 6),
              (Buf{0, 53, 0xC9, 0x3B, std::uint8_t(d6.size() >> 8), std::uint8_t(d6.size())}));
    // IPv6 does not allow a zero UDP checksum, so the builder must fill it in. The next line then
    // verifies it against the pseudo-header.
    EXPECT_TRUE(d6[6] != 0 || d6[7] != 0);
    EXPECT_TRUE(transport_checksum_ok(info.dst_addr, info.src_addr, 17, d6));
}
