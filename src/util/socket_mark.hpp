#pragma once
// The firewall mark carried by every socket of the agent's own (its central
// service connection, its DNS look-ups, its injected packets). The packet-
// steering rules accept this mark ahead of their NFQUEUE rules, so the agent
// never queues its own traffic: `iptables -S` shows it as
//   -A OUTPUT -m mark --mark 0x4b41 -j ACCEPT

#include <cstdint>

namespace korvane {

inline constexpr uint32_t kAgentSocketMark = 0x4b41;
inline constexpr const char* kAgentSocketMarkText = "0x4b41";

// Sets SO_MARK on fd; false (errno set) when the kernel refuses it.
bool mark_agent_socket(int fd);

}  // namespace korvane
