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

}  // namespace korvane::backend
