#pragma once
// Describes a new outbound connection from its first payload bytes: the
// destination name (DNS query name, HTTP Host, TLS server name) and the
// protocol name that rules compare with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/dns.hpp"
#include "protocol/ip_addr.hpp"
#include "protocol/service.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

// What the probes found, without copying: the name is a view into the
// payload (HTTP, TLS) or the DNS wire labels.
struct ProtocolView {
    ServiceClass service = ServiceClass::Other;
    std::variant<std::monostate, std::string_view, DnsNameView> name;

    bool has_domain() const { return name.index() != 0; }
    std::optional<std::string> domain() const;
};

struct ProtocolInfo {
    std::optional<std::string> domain;
    ServiceClass service = ServiceClass::Other;
    bool operator==(const ProtocolInfo&) const = default;
};

struct ConnectionInfo {
    std::optional<std::string> domain;
    // One of "http", "https", "ftp", "dns", "ssh", "smtp", "tcp", "udp", "icmp".
    std::string_view protocol;
    std::uint16_t port = 0;
    IpAddr address;

    // The domain when present, else the address's text.
    std::string destination() const;
};

// Probes in order: port 53 (DNS, nothing else tried), HTTP request, TLS
// ClientHello, FTP command, then the port table. is_tcp only matters for
// DNS over TCP, whose message follows a two-byte length.
ProtocolView detect_protocol_view(Bytes payload, std::uint16_t port, bool is_tcp = false);
ProtocolInfo detect_protocol(Bytes payload, std::uint16_t port, bool is_tcp = false);

std::optional<ProtocolInfo> parse_http_request(Bytes payload);
std::optional<std::string> extract_tls_sni_text(Bytes payload);

// payload: the transport payload (empty for ICMP and TCP without data).
ConnectionInfo classify_connection(Bytes payload, const IpAddr& address, std::uint16_t port, bool is_tcp);

}  // namespace korvane::protocol
