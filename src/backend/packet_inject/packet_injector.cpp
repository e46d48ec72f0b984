#include "backend/packet_inject/packet_injector.hpp"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.hpp"
#include "util/socket_mark.hpp"

namespace korvane::backend {

namespace {
auto logger() { return log::get("backend::nfqueue"); }
}  // namespace

Result<std::unique_ptr<PacketInjector>> PacketInjector::create() {
    std::unique_ptr<PacketInjector> inj(new PacketInjector());
    inj->ipv4_fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (inj->ipv4_fd_ < 0) return fail(std::strerror(errno));
    int one = 1;
    if (::setsockopt(inj->ipv4_fd_, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) return fail(std::strerror(errno));
    // The steering rules accept this mark ahead of the queue, so our own
    // answers are never queued back to us.
    if (!mark_agent_socket(inj->ipv4_fd_)) return fail(std::strerror(errno));
    logger()->debug("PacketInjector: raw IPv4 socket created (fd={})", inj->ipv4_fd_);

    int fd6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    // Answers leave from the DNS server's address, which is not ours: the
    // source given by IPV6_PKTINFO needs IPV6_TRANSPARENT.
    if (fd6 >= 0 && (!mark_agent_socket(fd6) ||
                     ::setsockopt(fd6, IPPROTO_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0)) {
        ::close(fd6);
        fd6 = -1;
    }
    if (fd6 >= 0) {
        inj->ipv6_fd_ = fd6;
        logger()->debug("PacketInjector: raw IPv6 socket created (fd={})", fd6);
    } else {
        logger()->debug("PacketInjector: IPv6 raw socket unavailable, IPv6 DNS redirect disabled");
    }
    return inj;
}

PacketInjector::~PacketInjector() {
    if (ipv4_fd_ >= 0) ::close(ipv4_fd_);
    if (ipv6_fd_ >= 0) ::close(ipv6_fd_);
}

bool PacketInjector::send_ipv4_packet(std::span<const uint8_t> packet, const in_addr& dst) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = dst;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &dst, text, sizeof text);
    if (::sendto(ipv4_fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        logger()->warn("PacketInjector: sendto failed: {}", std::strerror(errno));
        return false;
    }
    logger()->debug("PacketInjector: sent {} bytes to {}", packet.size(), text);
    return true;
}

// The packet bytes come from the shared packet builders.
void PacketInjector::inject_tcp_reset(const TcpRejectInfo&) {}
void PacketInjector::inject_http_forbidden(const TcpRejectInfo&) {}
void PacketInjector::inject_dns_redirect(const DnsRedirectInfo&) {}

}  // namespace korvane::backend
