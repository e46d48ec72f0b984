#pragma once
// On the queue thread: what the queue tells the run loop of a packet besides
// its bytes, the verdict the run loop gives back, and how many packets may
// wait for theirs.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "backend/packet_inject/injection_info.hpp"
#include "protocol/ip_addr.hpp"

namespace korvane::backend {

inline constexpr size_t MAX_PENDING_PACKETS = 10000;
inline constexpr size_t PENDING_TRIM_TARGET = 5000;

// What the queue tells of a packet besides its bytes.
struct QueuedMeta {
    // The first payload of a new TCP connection, which nothing an earlier
    // connection on the same addresses and ports left may decide.
    bool fresh = false;
    // Its connection's SYN was recorded as it left: a record must exist.
    bool syn_seen = false;
    // The kernel has yet to compute its checksum.
    bool checksum_pending = false;
};

struct PacketVerdict {
    uint64_t seq = 0;
    bool allowed = false;
    std::optional<DnsRedirectInfo> dns_redirect;  // a denied DNS query answered with the redirect
    std::optional<TcpRejectInfo> tcp_reject;    // a denied TCP segment answered with a reset
    // The verdict settles its connection: conntrack marks it allowed or
    // denied, and its later packets are decided ahead of the queue.
    bool settles_connection = false;
};

}  // namespace korvane::backend
