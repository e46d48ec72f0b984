#pragma once
// Where a TCP connection's stream begins, as its SYN told the receiver, and
// which of its data segments the receiver will take. A connection is decided
// only on bytes the receiver will read: a segment a receiver would drop (a
// wrong checksum, options the handshake did not agree on, a lower TTL, data
// that begins anywhere but where the stream continues) is dropped before the
// verdict rather than read, and the real sender retransmits.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backend/mod/connections.hpp"
#include "backend/mod/packet.hpp"

namespace korvane::backend {

// What a connection's SYN said that its later segments must agree with.
struct SynRecord {
    std::uint32_t seq = 0;            // the stream's first byte is seq + 1
    std::uint8_t ttl = 0;             // IPv4 TTL or IPv6 hop limit
    std::uint8_t ip_header_len = 0;   // IPv4: IHL * 4; IPv6: bytes before the TCP header
    bool timestamps = false;          // TCP timestamps option (kind 8) present
    bool md5 = false;                 // TCP MD5 signature option (kind 19) present
    bool auth = false;                // TCP-AO option (kind 29) present
    std::uint32_t tsval = 0;          // with timestamps
};

// Where SYN records are kept (a kernel map filled as SYNs leave, or the
// queue's own table where SYNs cross to it); read at a first payload.
class SynRecords {
public:
    virtual ~SynRecords() = default;
    virtual std::optional<SynRecord> find(const TcpConnection& c) const = 0;
};

// The record of a leaving SYN (SYN without ACK); none for another packet or
// a SYN whose options cannot be read.
std::optional<SynRecord> read_syn(std::span<const std::uint8_t> packet, const PacketView& view);

// Why a receiver would not take a data segment of a connection its SYN set up.
enum class SegmentFault : std::uint8_t {
    None,
    Checksum,   // complete and wrong, or the segment is cut short
    Flags,      // no ACK, a RST, or a SYN that did not open the connection
    IpHeader,   // IP options or extension headers the SYN did not carry
    Ttl,        // a lower TTL or hop limit than the SYN's: it may expire on the way
    Options,    // a malformed option list, or MD5/TCP-AO unlike the SYN
    Timestamp,  // a timestamp the SYN did not offer, or one older than the SYN's
};
std::string_view segment_fault_text(SegmentFault f);

// Checks a data segment against its connection's SYN. `checksum_pending`:
// the kernel has yet to compute the checksum (its own sockets on an
// offloading device), so there is none to verify. A segment lacking a
// timestamp the SYN offered passes: the server may have declined them.
SegmentFault check_segment(std::span<const std::uint8_t> packet, const PacketView& view, const SynRecord& syn,
                           bool checksum_pending);

// The sequence number of a segment's first data byte (a SYN takes one).
inline std::uint32_t data_seq(const PacketView& v) { return v.tcp_seq + ((v.tcp_flags & 0x02) ? 1u : 0u); }

// Whether a data segment continues a stream read in order up to `next` (the
// stream's first byte, syn.seq + 1, when nothing was read yet).
struct StreamOffer {
    bool take = false;
    std::uint32_t skip = 0;  // with take: its bytes already read (a retransmission)
    std::string_view why;    // without take: why it is dropped unread
};
StreamOffer offer_segment(std::span<const std::uint8_t> packet, const PacketView& view, const SynRecord& syn,
                          std::uint32_t next, bool checksum_pending);

}  // namespace korvane::backend
