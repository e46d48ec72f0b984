#include "protocol/classify.hpp"

#include "protocol/ftp.hpp"
#include "protocol/http.hpp"
#include "protocol/tls.hpp"

namespace korvane::protocol {

std::optional<std::string> ProtocolView::domain() const {
    if (auto* sv = std::get_if<std::string_view>(&name)) return std::string(*sv);
    if (auto* dn = std::get_if<DnsNameView>(&name)) return dn->to_string();
    return std::nullopt;
}

std::string ConnectionInfo::destination() const { return domain ? *domain : address.to_string(); }

ProtocolView detect_protocol_view(Bytes payload, std::uint16_t port, bool is_tcp) {
    ProtocolView v;
    if (port == 53) {
        v.service = ServiceClass::Dns;
        if (auto n = find_dns_query_name(payload, is_tcp)) v.name = *n;
        return v;
    }
    if (auto host = find_http_host(payload)) {
        v.service = ServiceClass::Http;
        v.name = *host;
        return v;
    }
    if (auto sni = extract_tls_sni(payload)) {
        v.service = ServiceClass::Https;
        v.name = *sni;
        return v;
    }
    if (is_ftp_command(payload)) {
        v.service = ServiceClass::Ftp;
        return v;
    }
    v.service = service_by_port(port);
    return v;
}

ProtocolInfo detect_protocol(Bytes payload, std::uint16_t port, bool is_tcp) {
    auto v = detect_protocol_view(payload, port, is_tcp);
    return ProtocolInfo{v.domain(), v.service};
}

std::optional<ProtocolInfo> parse_http_request(Bytes payload) {
    auto host = find_http_host(payload);
    if (!host) return std::nullopt;
    return ProtocolInfo{std::string(*host), ServiceClass::Http};
}

std::optional<std::string> extract_tls_sni_text(Bytes payload) {
    auto sni = extract_tls_sni(payload);
    if (!sni) return std::nullopt;
    return std::string(*sni);
}

ConnectionInfo classify_connection(Bytes payload, const IpAddr& address, std::uint16_t port, bool is_tcp) {
    ConnectionInfo info;
    info.address = address;
    info.port = port;
    if (payload.empty() && port == 0) {
        info.protocol = is_tcp ? "tcp" : "icmp";
        return info;
    }
    auto v = detect_protocol_view(payload, port, is_tcp);
    info.protocol = protocol_name(v.service, is_tcp);
    info.domain = v.domain();
    return info;
}

}  // namespace korvane::protocol
