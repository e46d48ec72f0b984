#include "backend/packet_inject/checksum.hpp"

namespace korvane::backend::inject {

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    std::uint64_t s = sum;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) s += std::uint32_t(bytes[i]) << 8 | bytes[i + 1];
    if (i < bytes.size()) s += std::uint32_t(bytes[i]) << 8;
    while (s >> 32) s = (s & 0xFFFFFFFF) + (s >> 32);
    return static_cast<std::uint32_t>(s);
}

std::uint16_t checksum_finish(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::uint32_t pseudo_header_sum(const protocol::IpAddr& src, const protocol::IpAddr& dst, std::uint8_t proto,
                                std::uint32_t length) {
    std::uint32_t s = checksum_add(0, {src.data(), src.size()});
    s = checksum_add(s, {dst.data(), dst.size()});
    const std::uint8_t tail[8] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
                                  0, 0, 0, proto};
    // IPv4 carries zero, protocol, 16-bit length; IPv6 a 32-bit length, three
    // zero bytes and the next header. Both sum to the same words.
    return checksum_add(s, tail);
}

}  // namespace korvane::backend::inject
