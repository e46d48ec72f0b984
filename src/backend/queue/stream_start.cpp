/*
 * Reads what a leaving SYN set up and judges each later segment of the connection against it, so a
 * verdict rests only on bytes the receiver would take. read_syn turns a SYN's flags, TTL, IP
 * header length and options into a SynRecord. check_segment compares a segment's flags, header
 * length, TTL, options, timestamp and checksum with that record, and offer_segment adds the test
 * of where its data sits against the next unread sequence number. SYN and segment go through the
 * same header slicer and option walker, so both are read alike.
 */
#include "backend/queue/stream_start.hpp"

#include "backend/packet_inject/checksum.hpp"

namespace korvane::backend {

namespace {

constexpr std::uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10;

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct TcpOptions {
    bool timestamps = false, md5 = false, auth = false;
    std::uint32_t tsval = 0;
};

// The TCP header of a parsed segment: from its transport offset to its payload.
std::span<const std::uint8_t> tcp_header(std::span<const std::uint8_t> packet, const PacketView& v) {
    // An IP header is at least 20 bytes and a TCP header at least 20; anything less yields an
    // empty span, which callers treat as unreadable. Example: l4_offset 20 and payload at 52 give
    // a 32-byte header with 12 bytes of options.
    const auto begin = static_cast<std::size_t>(v.l4_offset);
    const auto end = static_cast<std::size_t>(v.payload.data() - packet.data());
    if (begin < 20 || end < begin + 20 || end > packet.size()) return {};
    return packet.subspan(begin, end - begin);
}

// Walks the options as a receiver does; none when the list is malformed
// (a length that runs past the header or is shorter than its kind needs).
std::optional<TcpOptions> read_options(std::span<const std::uint8_t> header) {
    TcpOptions o;
    // Options begin after the fixed 20-byte TCP header.
    std::size_t i = 20;
    while (i < header.size()) {
        const std::uint8_t kind = header[i];
        // Kind 0 ends the list; kind 1 is a one-byte pad with no length byte.
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        // Every other kind needs a length byte inside the header.
        if (i + 1 >= header.size()) return std::nullopt;
        const std::size_t len = header[i + 1];
        if (len < 2 || i + len > header.size()) return std::nullopt;
        switch (kind) {
            case 8:
                // A timestamps option is exactly 10 bytes (kind, length, TSval, TSecr); a second
                // one makes the list malformed.
                if (len != 10 || o.timestamps) return std::nullopt;
                o.timestamps = true;
                o.tsval = be32(&header[i + 2]);
                break;
            case 19:
                if (len != 18) return std::nullopt;
                o.md5 = true;
                break;
            // TCP-AO's length is not checked, only its presence.
            case 29:
                o.auth = true;
                break;
            default: break;
        }
        i += len;
    }
    return o;
}

std::uint8_t ttl_of(std::span<const std::uint8_t> packet, const PacketView& v) {
    // Byte 8 of an IPv4 header is the TTL; byte 7 of an IPv6 header is the hop limit.
    return v.version == 4 ? packet[8] : packet[7];
}

// The whole segment as the IP header counts it; none when the packet holds
// less (a cut copy cannot be verified).
std::optional<std::span<const std::uint8_t>> whole_segment(std::span<const std::uint8_t> packet, const PacketView& v) {
    std::size_t end;
    if (v.version == 4) {
        // IPv4 total length counts the whole packet from its first byte.
        end = be16(&packet[2]);
    } else {
        // IPv6 payload length excludes the 40-byte fixed header: 60 gives an end at 100.
        end = 40 + static_cast<std::size_t>(be16(&packet[4]));
    }
    if (end > packet.size() || end < v.l4_offset) return std::nullopt;
    return packet.subspan(v.l4_offset, end - v.l4_offset);
}

bool checksum_holds(std::span<const std::uint8_t> packet, const PacketView& v) {
    const auto seg = whole_segment(packet, v);
    if (!seg) return false;
    // Protocol 6 is TCP. The segment's own checksum field is summed too, so a correct one makes
    // the one's-complement result zero.
    std::uint32_t sum = inject::pseudo_header_sum(v.src, v.dst, 6, static_cast<std::uint32_t>(seg->size()));
    sum = inject::checksum_add(sum, *seg);
    return inject::checksum_finish(sum) == 0;
}

}  // namespace

std::optional<SynRecord> read_syn(std::span<const std::uint8_t> packet, const PacketView& view) {
    // Only a SYN with neither ACK nor RST; a SYN-ACK is refused.
    if (!view.is_tcp() || (view.tcp_flags & (kSyn | kAck | kRst)) != kSyn) return std::nullopt;
    const auto header = tcp_header(packet, view);
    if (header.empty()) return std::nullopt;
    const auto options = read_options(header);
    if (!options) return std::nullopt;
    SynRecord r;
    r.seq = view.tcp_seq;
    r.ttl = ttl_of(packet, view);
    // Clamped to fit the byte field; only IPv6 extension headers can reach past 60.
    r.ip_header_len = static_cast<std::uint8_t>(std::min<std::size_t>(view.l4_offset, 255));
    r.timestamps = options->timestamps;
    r.tsval = options->tsval;
    r.md5 = options->md5;
    r.auth = options->auth;
    return r;
}

std::string_view segment_fault_text(SegmentFault f) {
    switch (f) {
        case SegmentFault::None: return "none";
        case SegmentFault::Checksum: return "its checksum is wrong";
        case SegmentFault::Flags: return "its flags do not belong to an open connection";
        case SegmentFault::IpHeader: return "its IP header differs from the SYN's";
        case SegmentFault::Ttl: return "its TTL is lower than the SYN's";
        case SegmentFault::Options: return "its TCP options differ from the SYN's";
        case SegmentFault::Timestamp: return "its timestamp does not follow the SYN's";
    }
    return "?";
}

SegmentFault check_segment(std::span<const std::uint8_t> packet, const PacketView& view, const SynRecord& syn,
                           bool checksum_pending) {
    const std::uint8_t flags = view.tcp_flags;
    if (flags & kRst) return SegmentFault::Flags;
    if (flags & kSyn) {
        // Only the SYN that opened the connection (with data: TCP Fast Open).
        if ((flags & kAck) || view.tcp_seq != syn.seq) return SegmentFault::Flags;
    } else if (!(flags & kAck)) {
        return SegmentFault::Flags;
    }
    if (view.l4_offset != syn.ip_header_len) return SegmentFault::IpHeader;
    if (ttl_of(packet, view) < syn.ttl) return SegmentFault::Ttl;
    const auto header = tcp_header(packet, view);
    if (header.empty()) return SegmentFault::Options;
    const auto options = read_options(header);
    if (!options || options->md5 != syn.md5 || options->auth != syn.auth) return SegmentFault::Options;
    // The signed 32-bit difference survives wraparound: SYN tsval 0xFFFFFFF0 and segment tsval
    // 0x10 differ by +0x20 and pass.
    if (options->timestamps &&
        (!syn.timestamps || static_cast<std::int32_t>(options->tsval - syn.tsval) < 0))
        return SegmentFault::Timestamp;
    if (!checksum_pending && !checksum_holds(packet, view)) return SegmentFault::Checksum;
    return SegmentFault::None;
}

StreamOffer offer_segment(std::span<const std::uint8_t> packet, const PacketView& view, const SynRecord& syn,
                          std::uint32_t next, bool checksum_pending) {
    const SegmentFault fault = check_segment(packet, view, syn, checksum_pending);
    if (fault != SegmentFault::None) return {false, 0, segment_fault_text(fault)};
    const std::uint32_t from = data_seq(view);
    // Example: SYN seq 1000 puts the stream's first byte at 1001, so a segment starting at 1000 is
    // refused.
    if (static_cast<std::int32_t>(from - (syn.seq + 1)) < 0) return {false, 0, "it begins before the stream"};
    // Data after a gap would be read out of order: the receiver could still
    // fill the gap with other bytes.
    const auto behind = static_cast<std::int32_t>(next - from);
    if (behind < 0) return {false, 0, "it leaves a gap in the stream"};
    return {true, static_cast<std::uint32_t>(behind), {}};
}

}  // namespace korvane::backend
