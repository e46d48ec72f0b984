#pragma once
// URLs of the central service (REST base URL and WebSocket URL), split into
// the parts a connection needs, and the rule that keeps the API key off the
// network in the clear: plain http/ws is accepted only for loopback hosts.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/expected.hpp"

namespace korvane::http_transport {

enum class UrlKind { Http, WebSocket };

struct ServiceUrl {
    std::string scheme;  // "http", "https", "ws" or "wss" (lower case)
    bool tls = false;
    std::string host;    // without brackets for IPv6 literals
    std::string port;    // explicit or the scheme's default
    std::string target;  // path and query, "/" when empty
    // Host header value: host (bracketed for IPv6) plus ":port" when not default.
    std::string host_header() const;
    // The port as a number (0 only for a port that never parsed).
    std::uint16_t port_number() const;
};

// Splits an absolute URL of the given kind. Fails with a short reason for a
// URL that does not parse, a scheme of the other kind, user info, or a plain
// (unencrypted) scheme towards a host that is not loopback.
Expected<ServiceUrl, std::string> parse_service_url(std::string_view url, UrlKind kind);

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// Start-up checks of the central-service settings. A URL fails only when it
// is plain (http/ws) towards a host that is not loopback; other faults of a
// URL show when it is used. The API key must hold no CR or LF.
Result<void> check_service_url(std::string_view url, UrlKind kind);
Result<void> check_api_key(std::string_view api_key);

}  // namespace korvane::http_transport
