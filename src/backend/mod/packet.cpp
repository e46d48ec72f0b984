/*
 * Parses a raw IP packet in place into a PacketView. parse_packet chooses IPv4 or IPv6 by the
 * version nibble. Each parser reads the addresses and clamps the transport span to both the
 * declared length and the bytes present, then parse_transport fills in the ports, the TCP fields
 * and the payload. Any structural failure goes through fail, which marks the view Malformed,
 * records the layer and clears the payload. The payload is a view into the caller's buffer, which
 * must outlive it.
 */
#include "backend/mod/packet.hpp"

namespace korvane::backend {

namespace {

// Network-order reads; callers check that 2 or 4 bytes are present.
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Addresses and version already set are kept, so a packet whose transport is malformed still
// reports its IP addresses.
PacketView& fail(PacketView& v, ParseFailure f) {
    v.kind = PacketKind::Malformed;
    v.failure = f;
    v.payload = {};
    return v;
}

// TCP or UDP over the transport segment; false when the segment is too short
// or the TCP data offset runs past its end.
bool parse_transport(PacketView& v, std::uint8_t proto, std::span<const std::uint8_t> seg) {
    // Any protocol other than 6 is parsed as UDP; callers pass only 6 or 17.
    if (proto == 6) {
        if (seg.size() < 20) return false;
        v.kind = PacketKind::Tcp;
        v.src_port = be16(&seg[0]);
        v.dst_port = be16(&seg[2]);
        v.tcp_seq = be32(&seg[4]);
        v.tcp_ack = be32(&seg[8]);
        v.tcp_flags = seg[13];
        // The data offset counts 32-bit words: 5 gives 20 bytes and 15 gives 60. A value below 20
        // is raised to 20 rather than rejected.
        std::size_t off = std::size_t(seg[12] >> 4) * 4;
        if (off < 20) off = 20;
        if (off > seg.size()) return false;
        v.payload = seg.subspan(off);
        return true;
    }
    if (seg.size() < 8) return false;
    v.kind = PacketKind::Udp;
    v.src_port = be16(&seg[0]);
    v.dst_port = be16(&seg[2]);
    v.payload = seg.subspan(8);
    return true;
}

PacketView parse_ipv4(std::span<const std::uint8_t> p) {
    PacketView v;
    v.version = 4;
    if (p.size() < 20) return fail(v, ParseFailure::Ipv4);
    const std::size_t ihl_bytes = std::size_t(p[0] & 0x0F) * 4;
    // An IHL below 5 is treated as a 20-byte header when locating the segment.
    const std::size_t hl = ihl_bytes < 20 ? 20 : ihl_bytes;
    if (hl > p.size()) return fail(v, ParseFailure::Ipv4);
    v.dst = IpAddr::v4(&p[16]);
    v.src = IpAddr::v4(&p[12]);
    const std::size_t total = be16(&p[2]);
    // The transport length is the total length minus the raw IHL bytes, clamped to what follows
    // the header. Example: total 60 with IHL 5 in a 50-byte buffer gives 40, clamped to 30. A
    // total no larger than the header gives an empty segment, which then fails TCP or UDP parsing.
    std::size_t tlen = total > ihl_bytes ? total - ihl_bytes : 0;
    if (tlen > p.size() - hl) tlen = p.size() - hl;
    const auto seg = p.subspan(hl, tlen);
    switch (p[9]) {
        case 1:
            v.kind = PacketKind::Icmp;
            return v;
        case 6:
            if (!parse_transport(v, 6, seg)) return fail(v, ParseFailure::Tcp);
            v.l4_offset = static_cast<std::uint16_t>(hl);
            return v;
        case 17:
            if (!parse_transport(v, 17, seg)) return fail(v, ParseFailure::Udp);
            v.l4_offset = static_cast<std::uint16_t>(hl);
            return v;
        default:
            v.kind = PacketKind::OtherProtocol;
            return v;
    }
}

PacketView parse_ipv6(std::span<const std::uint8_t> p, ParseOptions opts) {
    PacketView v;
    v.version = 6;
    if (p.size() < 40) return fail(v, ParseFailure::Ipv6);
    // d points at the 16-byte destination address.
    const std::uint8_t* d = &p[24];
    v.dst = IpAddr::v6(d);
    v.src = IpAddr::v6(&p[8]);
    // A mapped address is ten zero bytes, then 0xFF 0xFF, then the four IPv4 bytes.
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && d[i] == 0;
    mapped = mapped && d[10] == 0xFF && d[11] == 0xFF;
    if (mapped && opts.map_ipv4_mapped) {
        v.kind = PacketKind::Ipv4Mapped;
        v.dst = IpAddr::v4(d + 12);
        // A mapped packet leaves src empty and parses no further.
        v.src = IpAddr{};
        return v;
    }
    bool loopback = d[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && d[i] == 0;
    // Matches fe80::/10 link-local, ff00::/8 multicast, or ::1.
    if ((d[0] == 0xFE && (d[1] & 0xC0) == 0x80) || d[0] == 0xFF || loopback) {
        v.kind = PacketKind::LocalV6;
        return v;
    }
    std::size_t plen = be16(&p[4]);
    // The payload length is clamped to the bytes present, as with the IPv4 total length.
    if (plen > p.size() - 40) plen = p.size() - 40;
    std::span<const std::uint8_t> rest = p.subspan(40, plen);
    std::uint8_t next = p[6];
    // At most MAX_IPV6_EXT_HEADERS headers are skipped; a longer chain leaves next on an extension
    // header, which falls through to OtherProtocol.
    for (int i = 0; i < MAX_IPV6_EXT_HEADERS; ++i) {
        std::size_t len;
        // Hop-by-hop (0), routing (43) and destination options (60) give their length in 8-byte
        // units beyond the first 8, so a length byte of 1 means 16 bytes. Fragment (44) is always
        // 8 bytes. Any other value ends the walk, and so does a header too short to read.
        if (next == 0 || next == 43 || next == 60) {
            if (rest.size() < 2) break;
            len = (std::size_t(rest[1]) + 1) * 8;
        } else if (next == 44) {
            if (rest.size() < 8) break;
            len = 8;
        } else {
            break;
        }
        next = rest[0];
        // A header running past the payload leaves nothing for what follows.
        rest = len >= rest.size() ? rest.subspan(rest.size()) : rest.subspan(len);
    }
    switch (next) {
        case 58:
            v.kind = PacketKind::Icmpv6;
            return v;
        case 6:
            if (!parse_transport(v, 6, rest)) return fail(v, ParseFailure::TcpInIpv6);
            // The transport header's offset from the packet start, including any skipped extension
            // headers.
            v.l4_offset = static_cast<std::uint16_t>(rest.data() - p.data());
            return v;
        case 17:
            if (!parse_transport(v, 17, rest)) return fail(v, ParseFailure::UdpInIpv6);
            v.l4_offset = static_cast<std::uint16_t>(rest.data() - p.data());
            return v;
        default:
            v.kind = PacketKind::OtherProtocol;
            return v;
    }
}

}  // namespace

// "?" is returned only for a value outside the enum.
std::string_view parse_failure_name(ParseFailure f) {
    switch (f) {
        case ParseFailure::Ipv4: return "IPv4";
        case ParseFailure::Ipv6: return "IPv6";
        case ParseFailure::Tcp: return "TCP";
        case ParseFailure::Udp: return "UDP";
        case ParseFailure::TcpInIpv6: return "TCP in IPv6";
        case ParseFailure::UdpInIpv6: return "UDP in IPv6";
    }
    return "?";
}

PacketView parse_packet(std::span<const std::uint8_t> packet, ParseOptions opts) {
    // No bytes gives kind Empty with every field left at its default.
    if (packet.empty()) return PacketView{};
    const std::uint8_t version = packet[0] >> 4;
    if (version == 4) return parse_ipv4(packet);
    if (version == 6) return parse_ipv6(packet, opts);
    PacketView v;
    v.kind = PacketKind::UnknownVersion;
    v.version = version;
    return v;
}

}  // namespace korvane::backend
