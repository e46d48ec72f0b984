#pragma once
// The firewall mark carried by every socket of the agent's own (its central
// service connection, its DNS look-ups, its injected packets). The packet-
// steering rules accept these bits ahead of their NFQUEUE rules, so the agent
// never queues its own traffic: `iptables -S` shows it as
//   -A OUTPUT -m mark --mark 0x4b41/0x4b41 -j ACCEPT
// The match looks at the agent's bits alone: bits that other tools' rules add
// to every packet (container and VPN tools do) leave it matching.

#include <cstdint>

namespace korvane {

inline constexpr uint32_t kAgentSocketMark = 0x4b41;
inline constexpr const char* kAgentSocketMarkText = "0x4b41";
inline constexpr const char* kAgentSocketMarkMatchText = "0x4b41/0x4b41";
// A packet of the agent's own, whatever other bits its mark carries.
inline constexpr bool is_agent_mark(uint32_t mark) { return (mark & kAgentSocketMark) == kAgentSocketMark; }

// Marks of decided connections. The queue's verdict on the packet that
// decides a connection carries one of these bits in the packet's mark (its
// other bits kept) and sends the packet through the chain again; the rules
// ahead of the queue copy the bits into the connection's conntrack mark,
// clear them from the packet, and from then on accept or drop the
// connection's packets without queueing them. A connection's verdict is
// saved once: a later verdict never replaces it. `iptables -S` shows them as
//   -A OUTPUT -m mark ! --mark 0x0/0x30000000 -m connmark --mark 0x0/0x30000000 -j CONNMARK --save-mark
//      --nfmask 0x30000000 --ctmask 0x30000000
//   -A OUTPUT -m mark ! --mark 0x0/0x30000000 -j MARK --set-xmark 0x0/0x30000000
//   -A OUTPUT -m connmark --mark 0x10000000/0x30000000 -j ACCEPT
//   -A OUTPUT -m connmark --mark 0x20000000/0x30000000 -j DROP
// The bits are disjoint from the socket mark above, and only they are
// touched, so administrators' marks pass unchanged.
inline constexpr uint32_t kConnMarkMask = 0x30000000;
inline constexpr uint32_t kConnMarkAllowed = 0x10000000;
inline constexpr uint32_t kConnMarkDenied = 0x20000000;
inline constexpr const char* kConnMarkMaskText = "0x30000000";
inline constexpr const char* kConnMarkNoneText = "0x0/0x30000000";
inline constexpr const char* kConnMarkAllowedText = "0x10000000/0x30000000";
inline constexpr const char* kConnMarkDeniedText = "0x20000000/0x30000000";
static_assert((kConnMarkMask & kAgentSocketMark) == 0);

// The first payload of a connection. The SYN is not queued, so the queue
// cannot tell a new connection from an earlier one on the same addresses and
// ports by its packets alone (a quick reconnect's initial sequence number
// lies close to the last one's). The rules ahead of the queue set this bit on
// the first payload-carrying segment of each conntrack entry and record it in
// the entry, so only that segment arrives with it:
//   -A OUTPUT ! -o lo -p tcp ... -m connmark --mark 0x0/0x40000000 -j MARK --set-xmark 0x40000000/0x40000000
//   -A OUTPUT -p tcp -m mark --mark 0x40000000/0x40000000 -j CONNMARK --set-xmark 0x40000000/0x40000000
// Verdicts clear it from the packet.
inline constexpr uint32_t kFreshMark = 0x40000000;
inline constexpr const char* kFreshMarkText = "0x40000000";
inline constexpr const char* kFreshMarkNoneText = "0x0/0x40000000";
inline constexpr const char* kFreshMarkSetText = "0x40000000/0x40000000";
static_assert((kFreshMark & (kConnMarkMask | kAgentSocketMark)) == 0);

// A connection whose SYN the kernel recorded as it left (its sequence
// number, TTL and options, in the agent's SYN map). The rule that records a
// new connection's SYN sets this bit in its conntrack mark, and the rules
// ahead of the queue copy it onto that connection's payload segments until
// the connection is decided, so the queue knows a record must exist (one
// pushed out of the map is not taken for a connection never seen):
//   -A OUTPUT ... -p tcp --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -m bpf --object-pinned ...
//      -j CONNMARK --set-xmark 0x8000000/0x8000000
// Verdicts clear it from the packet.
inline constexpr uint32_t kSynSeenMark = 0x08000000;
inline constexpr const char* kSynSeenMarkText = "0x8000000";
inline constexpr const char* kSynSeenMarkSetText = "0x8000000/0x8000000";
// SYN seen and no verdict yet: the connections whose payload carries the bit.
inline constexpr const char* kSynSeenUndecidedText = "0x8000000/0x38000000";
static_assert((kSynSeenMark & (kConnMarkMask | kAgentSocketMark | kFreshMark)) == 0);

// The bits the steering sets on packets for the queue alone; verdicts clear them.
inline constexpr uint32_t kQueueOnlyMarks = kFreshMark | kSynSeenMark;

// Sets SO_MARK on fd; false (errno set) when the kernel refuses it.
bool mark_agent_socket(int fd);

}  // namespace korvane
