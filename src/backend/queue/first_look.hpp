#pragma once
// The first step of every queued packet: the verdicts that need no rule
// (packets that are not parsed, by the parse-error policy; TCP segments
// without payload; later segments of a decided TCP connection, by its own
// verdict; new connections whose destination, with its name, has a cached
// verdict), else the one look at a new connection's first payload that the
// run loop decides from.

#include <optional>
#include <span>
#include <variant>

#include "backend/mod/cache.hpp"
#include "backend/mod/connections.hpp"
#include "backend/mod/packet.hpp"
#include "backend/queue/messages.hpp"
#include "backend/queue/stream_start.hpp"
#include "backend/queue/syn_table.hpp"
#include "config/types.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"

namespace spdlog {
class logger;
}

namespace korvane::backend {

// What a backend logs for packets it cannot parse; each backend keeps its
// own lines. A line is logged at DEBUG when the parse-error policy allows
// and at WARN when it denies (DEBUG both ways when `warns` is false); a null
// text is not logged. `{}` is the IP version, or the name of what failed to
// parse ("IPv4", "TCP in IPv6").
struct ParseTexts {
    struct Line {
        const char* allowing = nullptr;
        const char* denying = nullptr;
        bool warns = true;
    };
    Line empty;
    Line unknown_version;
    Line ip;        // IPv4, IPv6
    Line transport; // TCP, UDP
    Line in_ipv6;   // TCP in IPv6, UDP in IPv6
};
extern const ParseTexts kNfqueueParseTexts;
extern const ParseTexts kEbpfParseTexts;

// What the quick path read of a new connection's first payload (a datagram
// is its own): the run loop decides from it and reads neither the payload
// nor the cache again. Not copyable: `bytes` may point into `first`.
struct FirstLook {
    FirstLook() = default;
    FirstLook(FirstLook&&) = default;
    FirstLook& operator=(FirstLook&&) = default;
    FirstLook(const FirstLook&) = delete;

    // None for a later segment of a connection still gathering its first
    // payload, which the run loop adds to what it holds.
    std::optional<protocol::FirstPayload> first;
    // For a connection whose first payload is awaited (none read yet, or a
    // DNS connection's next message): where that payload begins.
    std::optional<uint32_t> pending_from;
    // Once complete (or ruled out): the bytes to classify, their service and
    // name, and whether the cache was already asked for them.
    std::span<const uint8_t> bytes;
    std::optional<protocol::ConnectionName> name;
    bool cache_probed = false;
    // TCP: the SYN that opened the connection, which each further segment
    // read for the first payload is checked against; none when the opening
    // was not seen (a connection older than the steering, an inbound one).
    std::optional<SynRecord> syn;

    bool ready() const {
        return first && (first->state == protocol::FirstPayloadState::Complete ||
                         first->state == protocol::FirstPayloadState::RuledOut);
    }
};

// What the quick path needs besides the packet.
struct QuickPath {
    ConnectionCache* cache = nullptr;
    Policy parse_error_policy = Policy::Deny;
    const ParseTexts* texts = &kNfqueueParseTexts;
    spdlog::logger* log = nullptr;  // none: the "nfqueue" backend's target
    // Where new connections' SYNs are recorded: the steering's kernel map,
    // and the SYNs that crossed the queue (noted here as they pass).
    const SynRecords* kernel_syns = nullptr;
    SynTable* queued_syns = nullptr;
};

// The verdict for `view` of `packet` (seq left 0), or the first look when
// the rules must decide. `connections` is the run loop's table (none: TCP
// connections are not followed); a TCP connection whose first payload is
// left to the rules is marked pending there.
std::variant<PacketVerdict, FirstLook> look_first(std::span<const uint8_t> packet, const PacketView& view,
                                                  const QuickPath& path, ConnectionTable* connections,
                                                  const QueuedMeta& meta = {});

// The SYN that opened a TCP segment's connection: the segment itself when it
// is one, else the records.
std::optional<SynRecord> opening_of(std::span<const uint8_t> packet, const PacketView& view, const QuickPath& path);

// The cached verdict of a destination by its name as read; a refused name
// is never answered from the cache. A hit is logged.
std::optional<bool> probe_cache(ConnectionCache& cache, const protocol::IpAddr& dst, uint16_t port, bool is_tcp,
                                const protocol::NameReading& name, spdlog::logger& log);

// The connection of a TCP packet.
inline TcpConnection tcp_connection_of(const PacketView& v) { return {v.src, v.dst, v.src_port, v.dst_port}; }

// ICMPv6 to a link-local, multicast or loopback address: neighbour discovery
// and its kin, which IPv6 cannot work without.
bool is_link_local_icmpv6(std::span<const uint8_t> packet);

// The verdict a connection's decision gives its packets. It settles the
// connection (later packets no longer queued), except for DNS, which is
// decided per query: a settled flow would let the next query from the same
// socket pass undecided.
PacketVerdict decided_verdict(bool allowed, uint16_t dst_port);

// The TCP rejection information of a denied segment.
TcpRejectInfo tcp_reject_for(const PacketView& view, std::optional<std::string> message, bool is_http);

}  // namespace korvane::backend
