#pragma once
// Zero-copy parsing of a queued outbound packet: IPv4 or IPv6, then TCP,
// UDP, ICMP or ICMPv6. Every offset is checked against the packet; a header
// that claims more bytes than the packet holds is a parse failure.

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/ip_addr.hpp"

namespace korvane::backend {

using protocol::IpAddr;

enum class PacketKind : std::uint8_t {
    Empty,           // no bytes at all
    UnknownVersion,  // version nibble neither 4 nor 6 (see `version`)
    Malformed,       // see `failure`
    Tcp,
    Udp,
    Icmp,            // IPv4 ICMP
    Icmpv6,          // IPv6 header chain ending in ICMPv6
    Ipv4Mapped,      // IPv6 to ::ffff:a.b.c.d (only with map_ipv4_mapped); dst is the IPv4 address
    LocalV6,         // IPv6 to link-local, multicast or ::1
    OtherProtocol,   // another transport, or an IPv6 chain not ending in a transport
};

enum class ParseFailure : std::uint8_t { Ipv4, Ipv6, Tcp, Udp, TcpInIpv6, UdpInIpv6 };

std::string_view parse_failure_name(ParseFailure f);  // "IPv4", "TCP in IPv6", ...

struct PacketView {
    PacketKind kind = PacketKind::Empty;
    ParseFailure failure = ParseFailure::Ipv4;  // with Malformed
    std::uint8_t version = 0;
    IpAddr src;  // set for Tcp and Udp (and every IPv4/IPv6 header that parsed)
    IpAddr dst;
    std::uint16_t src_port = 0;  // Tcp and Udp
    std::uint16_t dst_port = 0;  // Tcp and Udp; 0 otherwise
    std::uint32_t tcp_seq = 0;   // Tcp
    std::uint32_t tcp_ack = 0;   // Tcp
    std::uint8_t tcp_flags = 0;  // Tcp
    std::uint16_t l4_offset = 0; // Tcp and Udp: where the transport header begins in the packet
    std::span<const std::uint8_t> payload;  // transport payload (a view into the packet)

    bool is_tcp() const { return kind == PacketKind::Tcp; }
    bool is_transport() const { return kind == PacketKind::Tcp || kind == PacketKind::Udp; }
};

struct ParseOptions {
    // Treat an IPv6 destination ::ffff:a.b.c.d as its IPv4 address without
    // looking further (the nfqueue flavour).
    bool map_ipv4_mapped = true;
};

// Maximum IPv6 extension headers walked before giving up on the chain.
inline constexpr int MAX_IPV6_EXT_HEADERS = 8;

PacketView parse_packet(std::span<const std::uint8_t> packet, ParseOptions opts = {});

}  // namespace korvane::backend
