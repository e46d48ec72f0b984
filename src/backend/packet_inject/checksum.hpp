#pragma once
// The Internet checksum (RFC 1071) and the TCP/UDP pseudo-header sums.

#include <cstdint>
#include <span>

#include "protocol/ip_addr.hpp"

namespace korvane::backend::inject {

// Adds bytes as big-endian 16-bit words (an odd tail is padded with zero).
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// Folds to 16 bits and complements.
std::uint16_t checksum_finish(std::uint32_t sum);

// Pseudo-header sum for IPv4 or IPv6 (both addresses of one family).
std::uint32_t pseudo_header_sum(const protocol::IpAddr& src, const protocol::IpAddr& dst, std::uint8_t proto,
                                std::uint32_t length);

}  // namespace korvane::backend::inject
