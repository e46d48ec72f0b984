#pragma once
// A TCP segment as it leaves a host, IPv4 or IPv6, built byte by byte with
// a correct checksum unless asked otherwise: for tests of what the queue
// reads of a stream, and the fuzzers.

#include <cstdint>
#include <span>
#include <vector>

namespace korvane::test {

struct TcpSegmentShape {
    bool v6 = false;              // 10.0.0.1 -> 10.0.0.2, or fd00::1 -> fd00::2
    std::uint16_t src_port = 40000;
    std::uint16_t dst_port = 80;
    std::uint32_t seq = 0;
    std::uint32_t ack = 1;
    std::uint8_t flags = 0x18;    // PSH+ACK
    std::uint8_t ttl = 64;        // or hop limit
    bool ip_options = false;      // IPv4 only: four NOP option bytes
    std::vector<std::uint8_t> options;  // TCP options, a multiple of four bytes
    bool good_checksum = true;
};

std::vector<std::uint8_t> tcp_segment(const TcpSegmentShape& shape, std::span<const std::uint8_t> data = {});

// NOP, NOP, timestamps (TSval `tsval`, TSecr 0).
std::vector<std::uint8_t> timestamps_option(std::uint32_t tsval);
// A TCP MD5 signature option (zero digest), padded with NOPs.
std::vector<std::uint8_t> md5_option();

}  // namespace korvane::test
