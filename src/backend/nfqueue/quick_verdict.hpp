#pragma once
// The verdicts that need no rule: packets that are not parsed (the
// parse-error policy), TCP segments without payload, later segments of a
// decided TCP connection (its own verdict), and new connections whose first
// payload is complete and whose destination (with its name, when it has one)
// has a cached verdict. Shared by the queue thread (which answers these at
// once, without a trip through the run loop) and the run loop.

#include <optional>

#include "backend/mod/cache.hpp"
#include "backend/mod/connections.hpp"
#include "backend/mod/packet.hpp"
#include "backend/nfqueue/messages.hpp"
#include "config/types.hpp"

namespace korvane::backend {

// The verdict for `view` of `packet` (seq left 0), or none when the rules
// must decide. A TCP connection whose first payload is left to the rules is
// marked pending in `connections`.
std::optional<PacketVerdict> decide_without_rules(std::span<const uint8_t> packet, const PacketView& view,
                                                  ConnectionCache* cache, ConnectionTable* connections,
                                                  Policy parse_error_policy);

// The connection of a TCP packet.
inline TcpConnection tcp_connection_of(const PacketView& v) { return {v.src, v.dst, v.src_port, v.dst_port}; }

// The cache key of a destination, with the name that decides it when there is one.
ConnectionKey cache_key_for(const PacketView& view, std::optional<std::string> name);

// The cache key of a complete first payload (or datagram) to a port other
// than 53, named by the connection's one reading of its name; none when
// that reading refuses the name, which only the rules' path answers.
std::optional<ConnectionKey> cache_key_of_payload(const PacketView& view, std::span<const uint8_t> payload);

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
