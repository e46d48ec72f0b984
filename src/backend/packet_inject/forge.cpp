/*
 * Builds the raw packets the agent injects to reject TCP connections and to answer DNS queries
 * itself. `tcp_segment` writes an IPv4 and TCP header running from the destination back to the
 * sender, with its checksum; `build_tcp_reset` and `build_http_forbidden` wrap it and return
 * nothing for IPv6 peers. `after_response` moves the acknowledgement past a sent response, so a
 * reset can follow it. A DNS answer built from the query is wrapped either in a whole IPv4
 * datagram or in a bare UDP segment for IPv6.
 */
#include "backend/packet_inject/forge.hpp"

#include <cstring>

#include <fmt/format.h>

#include "backend/mod/ip_convert.hpp"
#include "backend/packet_inject/checksum.hpp"

namespace korvane::backend::inject {

namespace {

inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// IPv4 header of 20 bytes; identification and header checksum stay 0 (the
// kernel fills them in for IP_HDRINCL sockets).
void put_ipv4_header(std::uint8_t* p, std::size_t total_len, std::uint8_t proto, const IpAddr& src,
                     const IpAddr& dst) {
    // Version 4 with a header length of 5 words (20 bytes, no options); byte 8 is the TTL.
    p[0] = 0x45;
    put16(p + 2, static_cast<std::uint32_t>(total_len & 0xFFFF));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(p + 12, src.data(), 4);
    std::memcpy(p + 16, dst.data(), 4);
}

std::vector<std::uint8_t> tcp_segment(const TcpRejectInfo& info, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, std::uint16_t window, std::string_view data) {
    const IpAddr src = from_asio(info.src_addr);
    const IpAddr dst = from_asio(info.dst_addr);
    // 20 bytes of IPv4 header plus 20 bytes of TCP header without options, then the payload;
    // zero-filled, so the checksum field is still zero when it is summed below.
    std::vector<std::uint8_t> pkt(40 + data.size(), 0);
    std::uint8_t* p = pkt.data();
    // From the destination back to the sender.
    put_ipv4_header(p, pkt.size(), 6, dst, src);
    std::uint8_t* t = p + 20;
    put16(t, info.dst_port);
    put16(t + 2, info.src_port);
    put32(t + 4, seq);
    put32(t + 8, ack);
    // Data offset of 5 words, matching the option-less 20-byte header that `tcp_len` assumes.
    t[12] = 0x50;
    t[13] = flags;
    put16(t + 14, window);
    if (!data.empty()) std::memcpy(t + 20, data.data(), data.size());
    const std::size_t tcp_len = 20 + data.size();
    // The pseudo-header uses the same swapped addresses as the IP header, or the receiver would
    // reject the checksum.
    std::uint32_t sum = pseudo_header_sum(dst, src, 6, static_cast<std::uint32_t>(tcp_len));
    sum = checksum_add(sum, {t, tcp_len});
    put16(t + 16, checksum_finish(sum));
    return pkt;
}

}  // namespace

std::string http_forbidden_response(const std::optional<std::string>& message) {
    const std::string_view body = message ? std::string_view(*message) : DEFAULT_REJECTION_BODY;
    return fmt::format(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

std::optional<std::vector<std::uint8_t>> build_tcp_reset(const TcpRejectInfo& info) {
    if (!info.src_addr.is_v4() || !info.dst_addr.is_v4()) return std::nullopt;
    // Without a SYN end, the reset's sequence is `tcp_ack`, the value the sender acknowledged, and
    // it carries no ACK.
    if (info.syn_end) return tcp_segment(info, 0, *info.syn_end, 0x14, 0, {});  // RST+ACK
    return tcp_segment(info, info.tcp_ack, 0, 0x04, 0, {});
}

std::optional<std::vector<std::uint8_t>> build_http_forbidden(const TcpRejectInfo& info, std::string_view response) {
    if (!info.src_addr.is_v4() || !info.dst_addr.is_v4()) return std::nullopt;
    // PSH+ACK with the largest unscaled window; it acknowledges one byte past `tcp_seq`.
    return tcp_segment(info, info.tcp_ack, info.tcp_seq + 1, 0x18, 0xFFFF, response);
}

TcpRejectInfo after_response(const TcpRejectInfo& info, std::size_t response_len) {
    TcpRejectInfo next = info;
    // The addition wraps modulo 2^32, as TCP sequence numbers do. For example, tcp_ack 1000 with a
    // 120-byte response gives 1120.
    next.tcp_ack = info.tcp_ack + static_cast<std::uint32_t>(response_len);
    return next;
}

std::optional<std::vector<std::uint8_t>> build_dns_redirect_answer(std::span<const std::uint8_t> query,
                                                                   const IpAddr& redirect_ip, std::uint32_t ttl) {
    const std::size_t len = query.size();
    // Refuses anything no longer than the 12-byte header, a message with the QR (response) bit
    // set, or a zero question count.
    if (len <= 12 || (query[2] & 0x80) || (query[4] | query[5]) == 0) return std::nullopt;
    std::size_t n = 12;
    // Walks the labels of the first question name; a length above 63 (such as a compression
    // pointer) or a name running off the end yields nothing.
    while (true) {
        if (n >= len) return std::nullopt;
        const std::size_t l = query[n];
        if (l == 0) break;
        if (l > 63) return std::nullopt;
        n += 1 + l;
    }
    // `n` is at the name's zero byte; type and class need four more bytes, and `qlen` spans the
    // name through the class.
    if (n + 5 > len) return std::nullopt;
    const bool type_a = (std::uint32_t(query[n + 1]) << 8 | query[n + 2]) == 1;
    const std::size_t qlen = n + 5 - 12;
    std::vector<std::uint8_t> out(12 + qlen + (type_a ? 16 : 0), 0);
    std::uint8_t* p = out.data();
    p[0] = query[0];
    p[1] = query[1];
    // Flags mark a response that is authoritative, with recursion desired and available and no
    // error; only one question is echoed back.
    put16(p + 2, 0x8580);
    put16(p + 4, 1);
    put16(p + 6, type_a ? 1 : 0);
    std::memcpy(p + 12, query.data() + 12, qlen);
    if (type_a) {
        std::uint8_t* a = p + 12 + qlen;
        // The name is a pointer to offset 12, the question's name, followed by type A and class
        // IN.
        put16(a, 0xC00C);
        put16(a + 2, 1);
        put16(a + 4, 1);
        put32(a + 6, ttl);
        put16(a + 10, 4);
        std::memcpy(a + 12, redirect_ip.data(), 4);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> build_dns_redirect_answer(std::span<const std::uint8_t> query,
                                                                   const boost::asio::ip::address_v4& redirect_ip,
                                                                   std::uint32_t ttl) {
    return build_dns_redirect_answer(query, IpAddr::v4(redirect_ip.to_bytes().data()), ttl);
}

std::vector<std::uint8_t> build_ipv4_dns_datagram(const DnsRedirectInfo& info, std::span<const std::uint8_t> answer) {
    std::vector<std::uint8_t> pkt(28 + answer.size(), 0);
    std::uint8_t* p = pkt.data();
    // The addresses and ports are swapped; the UDP checksum stays zero, which IPv4 allows.
    put_ipv4_header(p, pkt.size(), 17, from_asio(info.dst_addr), from_asio(info.src_addr));
    put16(p + 20, info.dst_port);
    put16(p + 22, info.src_port);
    put16(p + 24, static_cast<std::uint32_t>((8 + answer.size()) & 0xFFFF));
    if (!answer.empty()) std::memcpy(p + 28, answer.data(), answer.size());
    return pkt;
}

// Returns only the UDP header and answer, with no IP header; its checksum covers the IPv6
// pseudo-header.
std::vector<std::uint8_t> build_ipv6_dns_segment(const DnsRedirectInfo& info, std::span<const std::uint8_t> answer) {
    std::vector<std::uint8_t> seg(8 + answer.size(), 0);
    std::uint8_t* p = seg.data();
    put16(p, info.dst_port);
    put16(p + 2, info.src_port);
    put16(p + 4, static_cast<std::uint32_t>(seg.size() & 0xFFFF));
    if (!answer.empty()) std::memcpy(p + 8, answer.data(), answer.size());
    std::uint32_t sum = pseudo_header_sum(from_asio(info.dst_addr), from_asio(info.src_addr), 17,
                                          static_cast<std::uint32_t>(seg.size()));
    sum = checksum_add(sum, seg);
    std::uint16_t c = checksum_finish(sum);
    put16(p + 6, c == 0 ? 0xFFFF : c);  // zero means "no checksum", not allowed over IPv6
    return seg;
}

}  // namespace korvane::backend::inject
