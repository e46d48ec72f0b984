/*
 * Converts between IpAddr and its text: parse hands a NUL-terminated copy of the text to
 * inet_pton, trying IPv4 before IPv6, and to_string writes dotted decimal, the IPv4-mapped form,
 * or compressed IPv6 hex groups.
 */
#include "protocol/ip_addr.hpp"

#include <arpa/inet.h>

namespace korvane::protocol {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // inet_pton reads a NUL-terminated string, which a string_view need not be; longer text is
    // refused so that the copy and its NUL fit in buf.
    if (text.size() > 45) return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::uint8_t out[16];
    if (::inet_pton(AF_INET, buf, out) == 1) return v4(out);
    if (::inet_pton(AF_INET6, buf, out) == 1) return v6(out);
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    const auto& b = bytes_;
    if (!is_v6_) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    std::uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xFFFF;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // Longest run of two or more zero groups (first one on a tie) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group stays "0": 1:0:2:3:4:5:6:7 is written in full.
    if (best_len < 2) best = -1;
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            i += best_len - 1;
            continue;
        }
        // After "::" no colon is added: 2001:db8:0:0:0:0:0:1 gives best 2, length 5, so
        // "2001:db8", "::", then i jumps to 6 and the loop writes "1", giving "2001:db8::1".
        if (!s.empty() && s.back() != ':') s += ':';
        s += fmt::format("{:x}", w[i]);
    }
    return s;
}

}  // namespace korvane::protocol
