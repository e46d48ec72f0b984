#pragma once
// Sends forged answers for denied packets on raw sockets: TCP resets, the
// HTTP 403 answer and redirecting DNS answers. Owned and used by one queue
// thread; every call is best effort and ends in a log line on failure.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/address_v4.hpp>

#include "backend/packet_inject/injection_info.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace korvane::backend {

class PacketInjector {
public:
    // The raw IPv4 socket is required, the IPv6 one optional.
    static Result<std::unique_ptr<PacketInjector>> create();
    ~PacketInjector() = default;
    PacketInjector(const PacketInjector&) = delete;
    PacketInjector& operator=(const PacketInjector&) = delete;

    void inject_tcp_reset(const TcpRejectInfo& info);
    void inject_http_forbidden(const TcpRejectInfo& info);
    void inject_dns_redirect(const DnsRedirectInfo& info);

    // A whole IPv4 packet (header included) to dst; true when the kernel took it.
    bool send_ipv4_packet(std::span<const uint8_t> packet, const boost::asio::ip::address_v4& dst);

    bool has_ipv6() const { return ipv6_fd_.valid(); }

private:
    PacketInjector() = default;
    UniqueFd ipv4_fd_;
    UniqueFd ipv6_fd_;
};

}  // namespace korvane::backend
