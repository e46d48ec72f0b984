#pragma once
// The kind of service a connection talks, shared with the kernel egress
// classifier's event records (one byte).

#include <cstdint>
#include <string_view>

namespace korvane::protocol {

enum class ServiceClass : std::uint8_t {
    Other = 0,
    Http = 1,
    Https = 2,
    Ftp = 3,
    Dns = 4,
    Ssh = 5,
    Smtp = 6,
};

// The protocol name rules compare with: "tcp" or "udp" for Other.
constexpr std::string_view protocol_name(ServiceClass c, bool is_tcp) {
    switch (c) {
        case ServiceClass::Http: return "http";
        case ServiceClass::Https: return "https";
        case ServiceClass::Ftp: return "ftp";
        case ServiceClass::Dns: return "dns";
        case ServiceClass::Ssh: return "ssh";
        case ServiceClass::Smtp: return "smtp";
        case ServiceClass::Other: break;
    }
    return is_tcp ? "tcp" : "udp";
}

// Service by well-known destination port, Other when the port is not listed.
// The egress classifier's table (egress-classifier/egress.bpf.c) also lists
// 53 as Dns: it sees ports only, whereas here port 53 is taken as DNS before
// the payload probes run (read_connection_name), so this fallback never meets
// it. The kernel never names a service by payload: HTTP or TLS on another
// port is Other in its events.
constexpr ServiceClass service_by_port(std::uint16_t port) {
    switch (port) {
        case 20: case 21: return ServiceClass::Ftp;
        case 22: return ServiceClass::Ssh;
        case 25: case 465: case 587: return ServiceClass::Smtp;
        case 80: return ServiceClass::Http;
        case 443: return ServiceClass::Https;
        default: return ServiceClass::Other;
    }
}

}  // namespace korvane::protocol
