/*
 * Builds and injects hand-made TCP segments that carry on a connection an ordinary socket opened.
 * HandshakeCapture reads every frame on one interface through a packet socket and, for a connected
 * socket, picks out the SYN and the SYN-ACK of its four-tuple. From them it takes both initial
 * sequence numbers, the SYN's TTL and any timestamps. first_segment turns that Handshake into the
 * sequence, acknowledgement, TTL and options of the first data segment. send_raw_segment then
 * writes the TCP header, its checksum over the pseudo-header and an IPv4 or IPv6 header, and sends
 * the packet through a raw socket. The capture must exist before the connection is made, because
 * its packet socket only holds frames that pass after it is bound.
 */
#include "support/raw_tcp.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/os_error.hpp"

namespace korvane::test {

namespace {

void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v >> 8 & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& s, std::uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xffff);
}

// Big-endian 32-bit read.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Ones' complement sum: carries fold back in, so 0x1A345 becomes 0xA345 + 1 = 0xA346, and the
// result is its complement, 0x5CB9.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

// Sums 16-bit big-endian words; an odd last byte becomes the high byte of a word padded with zero.
std::uint32_t add_bytes(std::uint32_t sum, const std::string& b) {
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t word = std::uint32_t(static_cast<std::uint8_t>(b[i])) << 8;
        if (i + 1 < b.size()) word |= static_cast<std::uint8_t>(b[i + 1]);
        sum += word;
    }
    return sum;
}

std::string address_bytes(const Handshake& hs, const std::array<std::uint8_t, 16>& a) {
    // An IPv4 address uses only the first 4 of the 16 bytes.
    return std::string(reinterpret_cast<const char*>(a.data()), hs.family == AF_INET ? 4 : 16);
}

struct Sockname {
    int family = 0;
    std::array<std::uint8_t, 16> addr{};
    std::uint16_t port = 0;
};

Sockname name_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    Sockname n;
    // On failure the name keeps family 0, which handshake_of turns away.
    if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return n;
    n.family = ss.ss_family;
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(n.addr.data(), &a.sin_addr, 4);
        n.port = ntohs(a.sin_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        std::memcpy(n.addr.data(), &a.sin6_addr, 16);
        n.port = ntohs(a.sin6_port);
    }
    return n;
}

// One TCP segment as the link carried it.
struct Seen {
    std::array<std::uint8_t, 16> src{}, dst{};
    std::uint16_t src_port = 0, dst_port = 0;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;
    std::uint8_t ttl = 0;
    std::optional<std::uint32_t> tsval;
};

// p starts at the IP header, because the SOCK_DGRAM packet socket strips the link header.
std::optional<Seen> parse(const std::uint8_t* p, std::size_t n, int family) {
    Seen s;
    std::size_t ip_len = 0;
    if (family == AF_INET) {
        if (n < 20 || p[0] >> 4 != 4 || p[9] != IPPROTO_TCP) return std::nullopt;
        // IHL counts 32-bit words: 0x45 gives 20 bytes.
        ip_len = std::size_t(p[0] & 0x0f) * 4;
        s.ttl = p[8];
        std::memcpy(s.src.data(), p + 12, 4);
        std::memcpy(s.dst.data(), p + 16, 4);
    } else {
        if (n < 40 || p[0] >> 4 != 6 || p[6] != IPPROTO_TCP) return std::nullopt;
        // A fixed 40-byte header, so only packets whose first next-header is TCP itself are read.
        ip_len = 40;
        s.ttl = p[7];
        std::memcpy(s.src.data(), p + 8, 16);
        std::memcpy(s.dst.data(), p + 24, 16);
    }
    if (n < ip_len + 20) return std::nullopt;
    const std::uint8_t* t = p + ip_len;
    // Data offset in words; a header shorter than 20 bytes or longer than the packet is rejected.
    const std::size_t tcp_len = std::size_t(t[12] >> 4) * 4;
    if (tcp_len < 20 || n < ip_len + tcp_len) return std::nullopt;
    s.src_port = static_cast<std::uint16_t>(t[0] << 8 | t[1]);
    s.dst_port = static_cast<std::uint16_t>(t[2] << 8 | t[3]);
    s.seq = be32(t + 4);
    s.flags = t[13];
    // Walks the options: kind 0 ends the list, kind 1 is a one-byte NOP, and every other kind
    // carries its own length. A length under 2 or past the header stops the walk. Only a 10-byte
    // kind 8 (timestamps) is kept.
    for (std::size_t i = 20; i < tcp_len;) {
        const std::uint8_t kind = t[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= tcp_len || t[i + 1] < 2 || i + t[i + 1] > tcp_len) break;
        if (kind == 8 && t[i + 1] == 10) s.tsval = be32(t + i + 2);
        i += t[i + 1];
    }
    return s;
}

}  // namespace

std::string tcp_timestamps_option(std::uint32_t tsval, std::uint32_t tsecr) {
    // Two NOPs, then kind 8 with length 10: 12 bytes in all, a multiple of 4.
    std::string o("\x01\x01\x08\x0a", 4);
    put32(o, tsval);
    put32(o, tsecr);
    return o;
}

std::string tcp_md5_option() {
    // Kind 19 with length 18 and a zeroed 16-byte digest; send_raw_segment pads these 18 bytes to
    // 20 with NOPs.
    std::string o("\x13\x12", 2);
    o.append(16, '\0');
    return o;
}

std::string tcp_sack_option(std::uint32_t left, std::uint32_t right) {
    // Two NOPs, then kind 5 with length 10: one SACK block from left to right.
    std::string o("\x01\x01\x05\x0a", 4);
    put32(o, left);
    put32(o, right);
    return o;
}

std::optional<std::uint32_t> socket_tsval(int fd) {
    std::uint32_t v = 0;
    socklen_t len = sizeof v;
    // The socket's current timestamp clock, in the units its segments carry.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_TIMESTAMP, &v, &len) != 0) return std::nullopt;
    return v;
}

RawSegment first_segment(const Handshake& hs, int fd, std::string payload) {
    RawSegment s;
    // Each SYN takes one sequence number, so data starts at isn + 1 and acknowledges peer_isn + 1.
    s.seq = hs.isn + 1;
    s.ack = hs.peer_isn + 1;
    s.ttl = hs.ttl;
    s.payload = std::move(payload);
    // Timestamps go in only when both SYNs carried them; the socket's current clock is preferred
    // to the SYN's older value, and the peer's value is echoed.
    if (hs.tsval && hs.peer_tsval) s.options = tcp_timestamps_option(socket_tsval(fd).value_or(*hs.tsval), *hs.peer_tsval);
    return s;
}

HandshakeCapture::HandshakeCapture(const std::string& interface) {
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) throw std::runtime_error("no interface " + interface);
    // SOCK_DGRAM with ETH_P_ALL delivers frames of every protocol without link headers; the bind
    // below limits it to this one interface.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) throw std::runtime_error(std::string("packet socket: ") + errno_text(errno));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(index);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("bind packet socket: ") + errno_text(err));
    }
}

HandshakeCapture::~HandshakeCapture() { ::close(fd_); }

std::optional<Handshake> HandshakeCapture::handshake_of(int fd, std::chrono::milliseconds timeout) {
    // The connection's own four-tuple decides which captured segments belong to it.
    const Sockname local = name_of(fd, false), peer = name_of(fd, true);
    if (local.family != AF_INET && local.family != AF_INET6) return std::nullopt;
    Handshake hs;
    hs.family = local.family;
    hs.src = local.addr;
    hs.dst = peer.addr;
    hs.src_port = local.port;
    hs.dst_port = peer.port;
    bool syn = false, syn_ack = false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buf[2048];
    while (!(syn && syn_ack)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A timeout or a failed poll gives none; a frame that does not parse or belongs to another
        // flow only continues the wait.
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        sockaddr_ll from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        // sll_protocol tells IPv4 from IPv6; frames of any other protocol are skipped.
        const int family = ntohs(from.sll_protocol) == ETH_P_IP ? AF_INET : ntohs(from.sll_protocol) == ETH_P_IPV6 ? AF_INET6 : 0;
        if (family != hs.family) continue;
        auto seg = parse(buf, static_cast<std::size_t>(n), family);
        if (!seg) continue;
        const bool outbound = seg->src == hs.src && seg->src_port == hs.src_port && seg->dst == hs.dst &&
                              seg->dst_port == hs.dst_port;
        const bool inbound = seg->src == hs.dst && seg->src_port == hs.dst_port && seg->dst == hs.src &&
                             seg->dst_port == hs.src_port;
        // 0x12 masks SYN and ACK: SYN alone must come from the local side, both flags from the
        // peer. A repeated SYN overwrites the earlier values.
        if (outbound && (seg->flags & 0x12) == 0x02) {
            syn = true;
            hs.isn = seg->seq;
            hs.ttl = seg->ttl;
            hs.tsval = seg->tsval;
        } else if (inbound && (seg->flags & 0x12) == 0x12) {
            syn_ack = true;
            hs.peer_isn = seg->seq;
            hs.peer_tsval = seg->tsval;
        }
    }
    return hs;
}

bool send_raw_segment(const Handshake& hs, const RawSegment& s) {
    std::string options = s.options;
    while (options.size() % 4 != 0) options.push_back('\x01');
    std::string tcp;
    put16(tcp, hs.src_port);
    put16(tcp, hs.dst_port);
    put32(tcp, s.seq);
    put32(tcp, s.ack);
    // Data offset in the high nibble: 12 option bytes give (20 + 12) / 4 = 8, written as 0x80.
    tcp.push_back(static_cast<char>((20 + options.size()) / 4 << 4));
    tcp.push_back(static_cast<char>(s.flags));
    put16(tcp, s.window);
    put16(tcp, 0);  // checksum, below
    put16(tcp, 0);  // urgent pointer
    tcp += options;
    tcp += s.payload;

    const std::string src = address_bytes(hs, hs.src), dst = address_bytes(hs, hs.dst);
    // Pseudo-header: IPv4 adds a zero byte, the protocol and a 16-bit TCP length; IPv6 adds a
    // 32-bit length, then three zero bytes and the next-header value.
    std::string pseudo = src + dst;
    if (hs.family == AF_INET) {
        put16(pseudo, IPPROTO_TCP);
        put16(pseudo, static_cast<std::uint32_t>(tcp.size()));
    } else {
        put32(pseudo, static_cast<std::uint32_t>(tcp.size()));
        put32(pseudo, IPPROTO_TCP);
    }
    // The checksum field is still zero here, which is required when the sum is taken over it.
    std::uint16_t sum = fold(add_bytes(add_bytes(0, pseudo), tcp));
    // XOR with a non-zero constant always yields a different checksum, so the receiver sees it as
    // wrong.
    if (s.bad_checksum) sum = static_cast<std::uint16_t>(sum ^ 0x5a5a);
    tcp[16] = static_cast<char>(sum >> 8);
    tcp[17] = static_cast<char>(sum & 0xff);

    std::string packet;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    int fd = -1;
    if (hs.family == AF_INET) {
        // Version 4 with a 5-word header and type of service 0.
        packet = std::string("\x45\x00", 2);
        put16(packet, static_cast<std::uint32_t>(20 + tcp.size()));
        put16(packet, 0);       // identification: the kernel fills it
        put16(packet, 0x4000);  // don't fragment
        packet.push_back(static_cast<char>(s.ttl));
        packet.push_back(static_cast<char>(IPPROTO_TCP));
        put16(packet, 0);  // header checksum: the kernel fills it
        packet += src + dst + tcp;
        auto& a = reinterpret_cast<sockaddr_in&>(to);
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, hs.dst.data(), 4);
        to_len = sizeof a;
        // An IPPROTO_RAW socket sends the IP header exactly as given.
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    } else {
        // Version 6, with traffic class and flow label zero.
        packet = std::string("\x60\x00\x00\x00", 4);
        put16(packet, static_cast<std::uint32_t>(tcp.size()));
        packet.push_back(static_cast<char>(IPPROTO_TCP));
        // For IPv6, s.ttl becomes the hop limit.
        packet.push_back(static_cast<char>(s.ttl));
        packet += src + dst + tcp;
        auto& a = reinterpret_cast<sockaddr_in6&>(to);
        a.sin6_family = AF_INET6;
        std::memcpy(&a.sin6_addr, hs.dst.data(), 16);
        to_len = sizeof a;
        fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        const int one = 1;
        // An IPv6 raw socket needs IPV6_HDRINCL to take the header from the packet; on failure the
        // socket is closed and errno is kept for the caller.
        if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_HDRINCL, &one, sizeof one) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
    }
    if (fd < 0) return false;
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len);
    // errno from sendto is saved so that close cannot overwrite it before the caller reads it.
    const int err = errno;
    ::close(fd);
    errno = err;
    // Only a complete send counts as success.
    return sent == static_cast<ssize_t>(packet.size());
}

}  // namespace korvane::test
