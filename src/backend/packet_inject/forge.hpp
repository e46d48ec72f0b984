#pragma once
// The bytes of the packets sent on behalf of a denied destination: a TCP
// reset, an HTTP 403 answer, and a DNS answer pointing the name at the
// redirect address. Sending them is the injector's job.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/packet_inject/injection_info.hpp"
#include "protocol/ip_addr.hpp"

namespace korvane::backend::inject {

using protocol::IpAddr;
using backend::DnsRedirectInfo;
using backend::TcpRejectInfo;

inline constexpr std::string_view DEFAULT_REJECTION_BODY = "Access denied.";

// "HTTP/1.1 403 Forbidden" with text/plain body `message` (or "Access denied.").
std::string http_forbidden_response(const std::optional<std::string>& message);

// 40-byte IPv4 RST from the destination to the sender: seq = tcp_ack, no ACK.
// Nothing for IPv6 addresses.
std::optional<std::vector<std::uint8_t>> build_tcp_reset(const TcpRejectInfo& info);

// IPv4 PSH+ACK segment carrying `response`: seq = tcp_ack, ack = tcp_seq + 1.
// Nothing for IPv6 addresses.
std::optional<std::vector<std::uint8_t>> build_http_forbidden(const TcpRejectInfo& info, std::string_view response);

// The reset that follows a sent HTTP answer: its sequence number is moved
// past the answer's bytes (modulo 2^32).
TcpRejectInfo after_response(const TcpRejectInfo& info, std::size_t response_len);

// The DNS answer to a query: the header with flags 0x8580, the first question
// copied, and for type A one answer record with the redirect address. Nothing
// when the query is a response, has no question, a compression pointer or a
// label past its end, or a truncated question.
std::optional<std::vector<std::uint8_t>> build_dns_redirect_answer(std::span<const std::uint8_t> query,
                                                                   const IpAddr& redirect_ip, std::uint32_t ttl);
std::optional<std::vector<std::uint8_t>> build_dns_redirect_answer(std::span<const std::uint8_t> query,
                                                                   const boost::asio::ip::address_v4& redirect_ip,
                                                                   std::uint32_t ttl);

// IPv4 header + UDP header (checksum 0) + answer, from the DNS server to this host.
std::vector<std::uint8_t> build_ipv4_dns_datagram(const DnsRedirectInfo& info,
                                                  std::span<const std::uint8_t> answer);

// UDP header (with its IPv6 pseudo-header checksum) + answer; the kernel
// writes the IPv6 header.
std::vector<std::uint8_t> build_ipv6_dns_segment(const DnsRedirectInfo& info, std::span<const std::uint8_t> answer);

}  // namespace korvane::backend::inject
