/*
 * Splits central-service URLs into scheme, host, port and target, and enforces the plaintext rule.
 * split_url does the parsing alone. parse_service_url adds the refusal of plain schemes towards
 * non-loopback hosts, and connections use it. check_service_url applies the same refusal at
 * start-up but reports every parse failure as success. ServiceUrl's helpers rebuild the Host
 * header and the numeric port from the stored strings.
 */
#include "http_transport/service_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/text.hpp"

namespace korvane::http_transport {

namespace {

// Accepts at most five ASCII digits, so stoul can neither overflow nor throw. "65535" passes,
// "65536" and "" fail, and leading zeros such as "0080" are accepted.
bool valid_port(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    if (!std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    return std::stoul(std::string(p)) <= 65535;
}

}  // namespace

std::uint16_t ServiceUrl::port_number() const {
    // Re-checks the stored string: "8443" gives 8443, and anything valid_port rejects gives 0.
    return valid_port(port) ? static_cast<std::uint16_t>(std::stoul(port)) : 0;
}

std::string ServiceUrl::host_header() const {
    // A colon in host can only come from an IPv6 literal, so such a host is bracketed. Host ::1
    // with port 8080 gives "[::1]:8080", while https on "443" gives just the host.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    bool default_port = (tls && port == "443") || (!tls && port == "80");
    if (!default_port) h += ":" + port;
    return h;
}

bool is_loopback_host(std::string_view host) {
    if (lower_ascii(host) == "localhost") return true;
    std::string h(host);
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

namespace {

std::string plaintext_refusal(const ServiceUrl& u) {
    return fmt::format(
        "plain {} to {} would send the API key unencrypted; use {} (plain {} is accepted only for loopback hosts)",
        u.scheme, u.host, u.scheme == "ws" ? "wss" : "https", u.scheme);
}

Expected<ServiceUrl, std::string> split_url(std::string_view url, UrlKind kind) {
    auto sep = url.find("://");
    // A missing "://" or an empty scheme is rejected.
    if (sep == std::string_view::npos || sep == 0) return Unexpected(std::string("relative URL without a base"));
    ServiceUrl out;
    out.scheme = lower_ascii(url.substr(0, sep));
    // The scheme must match the kind asked for; ws under Http or https under WebSocket fails as
    // unsupported.
    if (kind == UrlKind::Http && (out.scheme == "http" || out.scheme == "https")) {
        out.tls = out.scheme == "https";
    } else if (kind == UrlKind::WebSocket && (out.scheme == "ws" || out.scheme == "wss")) {
        out.tls = out.scheme == "wss";
    } else {
        return Unexpected(fmt::format("unsupported URL scheme \"{}\"", out.scheme));
    }
    std::string_view rest = url.substr(sep + 3);
    auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return Unexpected(std::string("user info in URLs is not supported"));
    // The whole URL is scanned for spaces and control bytes, not just the authority.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return Unexpected(std::string("URL contains white space or control characters"));
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // A bracketed host must parse as IPv6 with inet_pton. Text after ']' must be either nothing or
    // ":port".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return Unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Unexpected(std::string("invalid port"));
            port = after.substr(1);
            has_port = true;
        }
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return Unexpected(std::string("invalid IPv6 address"));
    } else {
        // Otherwise the last colon splits host from port, so "h:" gives an empty port, which
        // valid_port rejects.
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (host.empty()) return Unexpected(std::string("empty host"));
    out.host = std::string(host);
    if (has_port) {
        if (!valid_port(port)) return Unexpected(std::string("invalid port number"));
        out.port = std::string(port);
    }
    // A missing port defaults by scheme: 443 with TLS, 80 without.
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    out.target = target.empty() ? "/" : std::string(target);
    if (out.target.front() == '?') out.target = "/" + out.target;
    return out;
}

}  // namespace

Expected<ServiceUrl, std::string> parse_service_url(std::string_view url, UrlKind kind) {
    auto out = split_url(url, kind);
    // Parse failures pass through unchanged. Only a parsed plain URL to a non-loopback host
    // becomes the plaintext refusal.
    if (out && !out->tls && !is_loopback_host(out->host)) return Unexpected(plaintext_refusal(*out));
    return out;
}

Result<void> check_service_url(std::string_view url, UrlKind kind) {
    auto parsed = split_url(url, kind);
    // Only the plaintext refusal fails here; a URL that does not split returns success.
    if (parsed && !parsed->tls && !is_loopback_host(parsed->host))
        return fail(fmt::format("Refusing central service URL {}: {}", url, plaintext_refusal(*parsed)));
    return {};
}

Result<void> check_api_key(std::string_view api_key) {
    // A CR or LF in the key would end the header line that carries it.
    if (api_key.find_first_of("\r\n") != std::string_view::npos)
        return fail(std::string("The API key contains a line break (CR or LF), which an HTTP header cannot carry"));
    return {};
}

}  // namespace korvane::http_transport
