#pragma once
// An IPv4 or IPv6 address as a plain value (network byte order octets).

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvane::protocol {

class IpAddr {
public:
    IpAddr() = default;

    static IpAddr v4(const std::uint8_t* octets) {
        IpAddr a;
        std::memcpy(a.bytes_.data(), octets, 4);
        return a;
    }
    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        const std::uint8_t o[4] = {a, b, c, d};
        return v4(o);
    }
    static IpAddr v6(const std::uint8_t* octets) {
        IpAddr a;
        a.is_v6_ = true;
        std::memcpy(a.bytes_.data(), octets, 16);
        return a;
    }
    // Dotted IPv4 or IPv6 text; nothing for anything else.
    static std::optional<IpAddr> parse(std::string_view text);

    bool is_v4() const { return !is_v6_; }
    bool is_v6() const { return is_v6_; }
    // 4 octets for IPv4, 16 for IPv6.
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return is_v6_ ? 16 : 4; }
    const std::array<std::uint8_t, 16>& raw() const { return bytes_; }

    // Dotted decimal for IPv4, RFC 5952 for IPv6 (::ffff:a.b.c.d for mapped).
    std::string to_string() const;

    bool operator==(const IpAddr& o) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first 4
    bool is_v6_ = false;
};

}  // namespace korvane::protocol

template <>
struct fmt::formatter<korvane::protocol::IpAddr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korvane::protocol::IpAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
