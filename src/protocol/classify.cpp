/*
 * Reads a new connection's name from its first payload and turns it into the description that
 * rules and requests use. The name readers are tried in a fixed order, and the first that
 * recognises the payload sets both the service class and the name reading. describe_connection
 * then maps the service to a protocol name and copies the reading into domain, more_names or the
 * refused flag. The overload taking a FirstPayload reuses a reading that an earlier completeness
 * check already made.
 */
#include "protocol/classify.hpp"

#include "protocol/dns.hpp"
#include "protocol/ftp.hpp"
#include "protocol/http.hpp"
#include "protocol/tls.hpp"

namespace korvane::protocol {

std::string ConnectionInfo::destination() const { return domain ? *domain : address.to_string(); }

ConnectionName read_connection_name(Bytes payload, std::uint16_t port, bool is_tcp) {
    // Port 53 settles on DNS even when read_dns_names refuses the payload, so a refused DNS
    // payload is never probed as HTTP or TLS.
    if (port == 53) return {ServiceClass::Dns, read_dns_names(payload, is_tcp)};
    if (auto http = read_http_name(payload)) return {ServiceClass::Http, std::move(*http)};
    if (auto tls = read_tls_name(payload)) return {ServiceClass::Https, std::move(*tls)};
    if (is_ftp_command(payload)) return {ServiceClass::Ftp, {}};
    return {service_by_port(port), {}};
}

ConnectionName read_connection_name(FirstPayload& first, Bytes payload, std::uint16_t port, bool is_tcp) {
    // Only an HTTP head and DNS messages are read by the check.
    if (first.reading) {
        // Only the HTTP-head and DNS-over-TCP checks fill first.reading, so port 53 tells the two
        // apart.
        ConnectionName n{port == 53 ? ServiceClass::Dns : ServiceClass::Http, std::move(*first.reading)};
        // Once emptied, a later call with the same `first` reads `payload` itself.
        first.reading.reset();
        return n;
    }
    return read_connection_name(payload, port, is_tcp);
}

ConnectionInfo classify_connection(Bytes payload, const IpAddr& address, std::uint16_t port, bool is_tcp) {
    return describe_connection(payload, read_connection_name(payload, port, is_tcp), address, port, is_tcp);
}

ConnectionInfo describe_connection(Bytes payload, ConnectionName n, const IpAddr& address, std::uint16_t port,
                                   bool is_tcp) {
    ConnectionInfo info;
    info.address = address;
    info.port = port;
    // With no payload and port 0, the protocol comes from is_tcp alone: a TCP connection gives
    // "tcp", anything else "icmp". An empty payload on a nonzero port still goes through
    // protocol_name.
    if (payload.empty() && port == 0) {
        info.protocol = is_tcp ? "tcp" : "icmp";
        return info;
    }
    info.protocol = protocol_name(n.service, is_tcp);
    // None leaves domain empty, so destination() falls back to the address text. Refused sets the
    // flag and carries no domain.
    switch (n.reading.kind) {
        case NameKind::None: break;
        case NameKind::Refused: info.refused = true; break;
        case NameKind::Named:
            info.domain = std::move(n.reading.name);
            info.more_names = std::move(n.reading.more);
            break;
    }
    return info;
}

}  // namespace korvane::protocol
