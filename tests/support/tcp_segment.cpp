/*
 * Builds a TCP segment with its IPv4 or IPv6 header into a zero-filled buffer, writing each field
 * at its fixed offset in network byte order, and computes the TCP checksum over the pseudo-header,
 * header and data. Two helpers return option bytes already padded to a multiple of four for
 * TcpSegmentShape::options.
 */
#include "support/tcp_segment.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "backend/packet_inject/checksum.hpp"
#include "protocol/ip_addr.hpp"

namespace korvane::test {

namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

protocol::IpAddr address(bool v6, std::uint8_t last) {
    if (!v6) return protocol::IpAddr::v4(10, 0, 0, last);
    // fd00::1 and fd00::2: the first byte is 0xfd, the rest zero except the last.
    std::array<std::uint8_t, 16> a{0xfd};
    a[15] = last;
    return protocol::IpAddr::v6(a.data());
}

}  // namespace

std::vector<std::uint8_t> tcp_segment(const TcpSegmentShape& sh, std::span<const std::uint8_t> data) {
    const std::size_t ip_len = sh.v6 ? 40 : (sh.ip_options ? 24 : 20);
    const std::size_t tcp_len = 20 + sh.options.size();
    std::vector<std::uint8_t> p(ip_len + tcp_len + data.size());
    const protocol::IpAddr src = address(sh.v6, 1), dst = address(sh.v6, 2);
    if (sh.v6) {
        p[0] = 0x60;
        put16(p, 4, std::uint16_t(tcp_len + data.size()));
        p[6] = 6;
        p[7] = sh.ttl;
        std::memcpy(&p[8], src.data(), 16);
        std::memcpy(&p[24], dst.data(), 16);
    } else {
        // IHL counts 32-bit words: 20 bytes give 0x45, 24 with options give 0x46.
        p[0] = std::uint8_t(0x40 | (ip_len / 4));
        put16(p, 2, std::uint16_t(p.size()));
        p[8] = sh.ttl;
        p[9] = 6;
        std::memcpy(&p[12], src.data(), 4);
        std::memcpy(&p[16], dst.data(), 4);
        if (sh.ip_options) std::fill(p.begin() + 20, p.begin() + 24, std::uint8_t{1});
    }
    const std::size_t t = ip_len;
    put16(p, t, sh.src_port);
    put16(p, t + 2, sh.dst_port);
    put32(p, t + 4, sh.seq);
    put32(p, t + 8, sh.ack);
    // Data offset in words in the high nibble: a 20-byte header gives 0x50, one with 12 option
    // bytes gives 0x80.
    p[t + 12] = std::uint8_t((tcp_len / 4) << 4);
    p[t + 13] = sh.flags;
    put16(p, t + 14, 65535);
    std::copy(sh.options.begin(), sh.options.end(), p.begin() + static_cast<std::ptrdiff_t>(t + 20));
    std::copy(data.begin(), data.end(), p.begin() + static_cast<std::ptrdiff_t>(t + tcp_len));
    // The checksum field is still zero from the buffer's construction, as the sum requires.
    std::uint32_t sum = backend::inject::pseudo_header_sum(src, dst, 6, std::uint32_t(tcp_len + data.size()));
    sum = backend::inject::checksum_add(sum, std::span<const std::uint8_t>(p).subspan(t));
    // XOR with a nonzero constant always yields a value different from the correct checksum.
    put16(p, t + 16, std::uint16_t(backend::inject::checksum_finish(sum) ^ (sh.good_checksum ? 0 : 0x5a5a)));
    return p;
}

std::vector<std::uint8_t> timestamps_option(std::uint32_t tsval) {
    // Two NOPs, then kind 8 length 10; the TSval goes at bytes 4 to 7 and TSecr stays zero, 12
    // bytes in all.
    std::vector<std::uint8_t> o{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    put32(o, 4, tsval);
    return o;
}

std::vector<std::uint8_t> md5_option() {
    std::vector<std::uint8_t> o{19, 18};
    // Kind 19 and length 18, then 16 zero digest bytes; the two NOPs bring it to 20 bytes.
    o.resize(18, 0);
    o.insert(o.end(), {1, 1});
    return o;
}

}  // namespace korvane::test
