#include "protocol/host_name.hpp"

#include <array>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f'); }

// "[...]" holding only what an IPv6 address (or one with an embedded IPv4
// tail) is written with; zones and future forms are refused.
std::optional<std::string> canonical_ipv6_literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return std::nullopt;
    std::string out(host);
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        const char c = out[i];
        if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        out[i] = lower_ascii(c);
    }
    return out;
}

// 0: no host name carries it; 1: kept; 2: an ASCII capital, folded.
constexpr auto kHostByte = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 2;
    t['-'] = t['_'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 1;  // checked as UTF-8 with the whole name
    return t;
}();

}  // namespace

bool is_host_name_byte(std::uint8_t c) { return kHostByte[c] != 0; }

bool fold_host_name(std::string& name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    bool label_empty = true;
    bool non_ascii = false;
    for (char& c : name) {
        const auto b = static_cast<std::uint8_t>(c);
        if (c == '.') {
            if (label_empty) return false;
            label_empty = true;
            continue;
        }
        const std::uint8_t cls = kHostByte[b];
        if (cls == 0) return false;
        label_empty = false;
        non_ascii |= b >= 0x80;
        if (cls == 2) c = static_cast<char>(b | 0x20);
    }
    if (label_empty) return false;  // "a..": only one trailing dot goes
    return !non_ascii || utf8::is_valid(name);
}

std::optional<std::string> canonical_host(std::string_view host) {
    if (!host.empty() && host.front() == '[') return canonical_ipv6_literal(host);
    std::string out(host);
    if (!fold_host_name(out)) return std::nullopt;
    return out;
}

std::optional<std::string> canonical_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // An empty port is allowed ("host:"), a longer one must still be a port.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return canonical_host(host);
}

std::string canonical_pattern(std::string pattern) {
    std::string out = std::move(pattern);
    for (char& c : out) c = lower_ascii(c);
    if (out.size() >= 2 && out.back() == '.' && out[out.size() - 2] != '*' && out[out.size() - 2] != '.')
        out.pop_back();
    return out;
}

}  // namespace korvane::protocol
