#pragma once
// Describes a new outbound connection from its first payload bytes: the
// destination name (DNS query names, HTTP request name, TLS server name) in
// its canonical form, or a refusal, and the protocol name that rules compare
// with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/first_payload.hpp"
#include "protocol/host_name.hpp"
#include "protocol/ip_addr.hpp"
#include "protocol/service.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

// The connection's name: the one reading that the cache key, the
// classifier, the rules and access requests all take.
struct ConnectionName {
    ServiceClass service = ServiceClass::Other;
    NameReading reading;
};

// Probes in order: port 53 (DNS, nothing else tried), HTTP request, TLS
// ClientHello, FTP command, then the port table. is_tcp only matters for
// DNS over TCP, whose messages each follow a two-byte length.
ConnectionName read_connection_name(Bytes payload, std::uint16_t port, bool is_tcp = false);
// The same for a connection's complete first payload, taking the name its
// completeness check already read (moved out of `first`) instead of reading
// `payload` again.
ConnectionName read_connection_name(FirstPayload& first, Bytes payload, std::uint16_t port, bool is_tcp);

struct ConnectionInfo {
    std::optional<std::string> domain;  // canonical; the first of several DNS names
    // One of "http", "https", "ftp", "dns", "ssh", "smtp", "tcp", "udp", "icmp".
    std::string_view protocol;
    std::uint16_t port = 0;
    IpAddr address;
    std::vector<std::string> more_names;  // the further names of a DNS payload, each decided too
    bool refused = false;  // its name is ambiguous or unreadable: reset, never decided

    // The domain when present, else the address's text.
    std::string destination() const;
};

// payload: the transport payload (empty for ICMP and TCP without data).
ConnectionInfo classify_connection(Bytes payload, const IpAddr& address, std::uint16_t port, bool is_tcp);

// classify_connection with `name` already read from `payload` by read_connection_name.
ConnectionInfo describe_connection(Bytes payload, ConnectionName name, const IpAddr& address, std::uint16_t port,
                                   bool is_tcp);

}  // namespace korvane::protocol
