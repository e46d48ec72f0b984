/*
 * Sends the forged answers for denied packets over raw sockets that create opens once. The IPv4
 * socket takes whole packets, header included, and is required. The IPv6 UDP socket is optional,
 * and on it the kernel writes the IPv6 header. TCP answers go only over IPv4; an HTTP answer is a
 * data segment followed by a reset placed after it. DNS answers pick a socket by the address
 * family of both ends. Failures end in a log line; only send_ipv4_packet reports one to its
 * caller.
 */
#include "backend/packet_inject/packet_injector.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/text.hpp"
#include "backend/packet_inject/forge.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/socket_mark.hpp"

namespace korvane::backend {

namespace {
auto logger() { return log::get("backend::nfqueue"); }
}  // namespace

Result<std::unique_ptr<PacketInjector>> PacketInjector::create() {
    // The constructor is private, so plain new is used here rather than std::make_unique.
    std::unique_ptr<PacketInjector> inj(new PacketInjector());
    inj->ipv4_fd_ = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!inj->ipv4_fd_.valid()) return fail(errno_text(errno));
    int one = 1;
    // With IP_HDRINCL the kernel sends the caller's IPv4 header instead of building its own.
    if (::setsockopt(inj->ipv4_fd_.get(), IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0)
        return fail(errno_text(errno));
    // The steering rules accept this mark ahead of the queue, so our own
    // answers are never queued back to us.
    if (!mark_agent_socket(inj->ipv4_fd_.get())) return fail(errno_text(errno));
    logger()->debug("PacketInjector: raw IPv4 socket created (fd={})", inj->ipv4_fd_.get());

    // Any failure on this socket (creating it, marking it, setting the option) leaves ipv6_fd_
    // invalid instead of failing create. has_ipv6 then reports false.
    UniqueFd fd6(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    // Answers leave from the DNS server's address, which is not ours: the
    // source given by IPV6_PKTINFO needs IPV6_TRANSPARENT.
    if (fd6.valid() && (!mark_agent_socket(fd6.get()) ||
                        ::setsockopt(fd6.get(), IPPROTO_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0))
        fd6.reset();
    if (fd6.valid()) {
        logger()->debug("PacketInjector: raw IPv6 socket created (fd={})", fd6.get());
        inj->ipv6_fd_ = std::move(fd6);
    } else {
        logger()->debug("PacketInjector: IPv6 raw socket unavailable, IPv6 DNS redirect disabled");
    }
    return inj;
}

bool PacketInjector::send_ipv4_packet(std::span<const uint8_t> packet, const boost::asio::ip::address_v4& dst) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const auto bytes = dst.to_bytes();
    // sin_port stays zero: the packet bytes carry the ports, and sa only names where the kernel
    // routes the packet.
    std::memcpy(&sa.sin_addr, bytes.data(), 4);
    if (::sendto(ipv4_fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        logger()->warn("PacketInjector: sendto failed: {}", errno_text(errno));
        return false;
    }
    logger()->debug("PacketInjector: sent {} bytes to {}", packet.size(), dst.to_string());
    return true;
}

void PacketInjector::inject_tcp_reset(const TcpRejectInfo& info) {
    auto rst = inject::build_tcp_reset(info);
    if (!rst) {
        logger()->debug("PacketInjector: IPv6 RST not yet supported, skipping");
        return;
    }
    // The reset goes to src_addr, the sender of the denied packet. It appears to come from the
    // destination that was denied.
    send_ipv4_packet(*rst, info.src_addr.to_v4());
}

void PacketInjector::inject_http_forbidden(const TcpRejectInfo& info) {
    // Before the handshake ends the client takes no data, only a reset.
    if (info.syn_end) {
        inject_tcp_reset(info);
        return;
    }
    const std::string response = inject::http_forbidden_response(info.rejection_message);
    // Nothing comes back for IPv6 addresses, so the fallback reset is skipped and logged as well.
    auto seg = inject::build_http_forbidden(info, response);
    if (!seg) {
        inject_tcp_reset(info);
        return;
    }
    // The reset that follows must carry the sequence number after the answer,
    // or the client discards it as out of window.
    if (send_ipv4_packet(*seg, info.src_addr.to_v4()))
        inject_tcp_reset(inject::after_response(info, response.size()));
    else
        inject_tcp_reset(info);
}

void PacketInjector::inject_dns_redirect(const DnsRedirectInfo& info) {
    // The answer is built before the family check, so a query it cannot answer is logged at warn
    // level for either family.
    auto answer = inject::build_dns_redirect_answer(info.query, info.redirect_ip, info.dns_ttl);
    if (!answer) {
        logger()->warn("DNS redirect: failed to craft response for {}", protocol::Escaped{info.query_name});
        return;
    }
    const bool v4 = info.src_addr.is_v4() && info.dst_addr.is_v4();
    // When the two ends differ in family, both flags are false and the redirect is skipped.
    const bool v6 = info.src_addr.is_v6() && info.dst_addr.is_v6();
    if (v4) {
        auto dgram = inject::build_ipv4_dns_datagram(info, *answer);
        // Delivered to this host (src_addr) as if sent by the DNS server (dst_addr) the query went
        // to.
        if (send_ipv4_packet(dgram, info.src_addr.to_v4()))
            logger()->debug("DNS redirect: {} \u2192 {} (spoofed from {})", protocol::Escaped{info.query_name},
                            info.redirect_ip.to_string(), info.dst_addr.to_string());
        return;
    }
    if (!v6) {
        logger()->debug("DNS redirect: mixed IPv4/IPv6 addresses, skipping for {}", protocol::Escaped{info.query_name});
        return;
    }
    if (!ipv6_fd_.valid()) {
        logger()->debug("DNS redirect: IPv6 socket unavailable, skipping for {}", protocol::Escaped{info.query_name});
        return;
    }
    // seg holds only the UDP header and answer; the kernel prepends the IPv6 header on this
    // socket.
    auto seg = inject::build_ipv6_dns_segment(info, *answer);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    const auto to_bytes = info.src_addr.to_v6().to_bytes();
    std::memcpy(&to.sin6_addr, to_bytes.data(), 16);
    // Sized and aligned for exactly one control message; the zero fill leaves ipi6_ifindex 0, so
    // the kernel chooses the interface.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec iov{seg.data(), seg.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Never null here, since msg_controllen covers a whole cmsghdr.
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    const auto from_bytes = info.dst_addr.to_v6().to_bytes();
    // The source is the DNS server's address, which this host may not own; create enabled
    // IPV6_TRANSPARENT for that.
    std::memcpy(&pi.ipi6_addr, from_bytes.data(), 16);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    if (::sendmsg(ipv6_fd_.get(), &msg, 0) < 0) {
        logger()->warn("PacketInjector: IPv6 sendmsg failed: {}", errno_text(errno));
        return;
    }
    logger()->debug("PacketInjector: sent {} bytes to {} (IPv6)", seg.size(), info.src_addr.to_string());
    logger()->debug("DNS redirect: {} \u2192 {} (spoofed from {} via IPv6)", protocol::Escaped{info.query_name},
                    info.redirect_ip.to_string(), info.dst_addr.to_string());
}

}  // namespace korvane::backend
