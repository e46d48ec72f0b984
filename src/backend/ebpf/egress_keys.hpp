#pragma once
// Kernel keys and records of the egress classifier, built and read on the
// user-space side. The layouts come from the header the classifier shares.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "egress-classifier/egress_records.h"
#include "protocol/ip_addr.hpp"
#include "protocol/service.hpp"

namespace korvane::backend::ebpf {

// The classifier writes the service class of its events in the numbering of
// protocol::ServiceClass.
static_assert(KORVANE_CLASS_OTHER == static_cast<int>(protocol::ServiceClass::Other));
static_assert(KORVANE_CLASS_HTTP == static_cast<int>(protocol::ServiceClass::Http));
static_assert(KORVANE_CLASS_HTTPS == static_cast<int>(protocol::ServiceClass::Https));
static_assert(KORVANE_CLASS_FTP == static_cast<int>(protocol::ServiceClass::Ftp));
static_assert(KORVANE_CLASS_DNS == static_cast<int>(protocol::ServiceClass::Dns));
static_assert(KORVANE_CLASS_SSH == static_cast<int>(protocol::ServiceClass::Ssh));
static_assert(KORVANE_CLASS_SMTP == static_cast<int>(protocol::ServiceClass::Smtp));

// VERDICT_MAP key: (address << 16) | port, the address being the 32-bit
// value whose in-memory bytes are the octets in packet order.
inline std::uint64_t verdict_key_v4(std::uint32_t addr_packet_order, std::uint16_t port) {
    return (static_cast<std::uint64_t>(addr_packet_order) << 16) | port;
}

inline std::uint32_t addr_v4_packet_order(const std::uint8_t* octets) {
    std::uint32_t v;
    std::memcpy(&v, octets, 4);
    return v;
}

// The IPv6 address as a 128-bit integer, first octet most significant.
struct U128 {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const U128&) const = default;
};

inline U128 addr_v6_value(const std::uint8_t* octets) {
    U128 v;
    for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | octets[i];
    for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | octets[i];
    return v;
}

// Stored little-endian: the octets in reverse order.
inline VerdictKeyV6 verdict_key_v6(const U128& addr, std::uint16_t port) {
    VerdictKeyV6 k{};
    for (int i = 0; i < 8; ++i) {
        k.addr[i] = static_cast<std::uint8_t>(addr.lo >> (8 * i));
        k.addr[8 + i] = static_cast<std::uint8_t>(addr.hi >> (8 * i));
    }
    k.port = port;
    return k;
}

// Address octets back in packet order from a reversed-octet field.
inline std::array<std::uint8_t, 16> unreverse_v6(const std::uint8_t* reversed) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = reversed[15 - i];
    return out;
}

// protocol::protocol_name of the event's class; a class the classifier never
// writes is named by the transport, as Other is.
std::string tc_event_protocol_name(std::uint8_t service_class, std::uint8_t protocol);

// The DEBUG lines of the event readers; none for a record that is too short.
std::string describe_tc_event(const TcEvent& ev);
std::string describe_tc_event_v6(const TcEventV6& ev);

}  // namespace korvane::backend::ebpf
