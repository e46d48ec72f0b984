#include "protocol/host_name.hpp"

#include <array>
#include <memory>

#include <idn2.h>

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
    for (int c = 0x80; c < 0x100; ++c) t[c] = 1;  // converted with the whole name
    return t;
}();

// Folds ASCII capitals; false on an empty label or a byte no host name
// carries. `non_ascii` tells whether bytes above 0x7f are left to convert.
[[gnu::always_inline]] inline bool fold_ascii(std::string& name, bool& non_ascii) {
    if (name.empty()) return false;
    bool label_empty = true;
    non_ascii = false;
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
    return !label_empty;  // "a..": only one trailing dot goes
}

bool has_non_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<std::uint8_t>(c) >= 0x80) return true;
    return false;
}

// IDNA 2008 lookup with the UTS #46 mapping. `text` is UTF-8 without NUL;
// empty labels pass through (the callers judge them).
std::optional<std::string> to_a_labels(const std::string& text) {
    char* raw = nullptr;
    const int rc = idn2_to_ascii_8z(text.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&idn2_free)> out(raw, &idn2_free);
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    return std::string(out.get());
}

// One stretch of a pattern between stars. A label a star touches is only
// part of a label, compared byte for byte: it must be ASCII. The whole
// labels between are converted together.
std::optional<std::string> segment_to_a_labels(std::string_view seg, bool star_before, bool star_after) {
    if (!has_non_ascii(seg)) return std::string(seg);
    const std::size_t first_dot = seg.find('.');
    if (first_dot == std::string_view::npos && (star_before || star_after)) return std::nullopt;
    const std::size_t head = star_before ? first_dot : 0;
    const std::size_t tail = star_after ? seg.rfind('.') + 1 : seg.size();
    if (has_non_ascii(seg.substr(0, head)) || has_non_ascii(seg.substr(tail))) return std::nullopt;
    const std::string whole(seg.substr(head, tail - head));
    if (whole.find('\0') != std::string::npos || !utf8::is_valid(whole)) return std::nullopt;
    auto converted = to_a_labels(whole);
    // A star mapped from another character (U+FF0A) would be one nobody wrote.
    if (!converted || converted->find('*') != std::string::npos) return std::nullopt;
    return std::string(seg.substr(0, head)) + *converted + std::string(seg.substr(tail));
}

// The rest of fold_host_name for a name holding non-ASCII bytes, kept out of
// line so that ASCII names pay nothing for it.
[[gnu::noinline]] bool convert_folded_name(std::string& name, bool dropped_dot) {
    if (!utf8::is_valid(name)) return false;
    // The mapping may turn a character into a dot (U+3002) or into nothing,
    // so the converted name is read again; the trailing dot dropped before
    // goes back first, so that one trailing dot is dropped in all.
    if (dropped_dot) name += '.';
    auto converted = to_a_labels(name);
    if (!converted) return false;
    name = std::move(*converted);
    if (!name.empty() && name.back() == '.') name.pop_back();
    bool non_ascii = false;
    return fold_ascii(name, non_ascii) && !non_ascii;
}

}  // namespace

bool is_host_name_byte(std::uint8_t c) { return kHostByte[c] != 0; }

bool fold_host_name(std::string& name) {
    const bool dropped_dot = !name.empty() && name.back() == '.';
    if (dropped_dot) name.pop_back();
    bool non_ascii = false;
    if (!fold_ascii(name, non_ascii)) return false;
    return !non_ascii || convert_folded_name(name, dropped_dot);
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

std::optional<std::string> canonical_pattern(std::string_view pattern) {
    std::string out;
    if (!has_non_ascii(pattern)) {
        out = pattern;
    } else {
        for (std::size_t start = 0;;) {
            const std::size_t star = pattern.find('*', start);
            const std::string_view seg = pattern.substr(start, star == std::string_view::npos ? star : star - start);
            auto converted = segment_to_a_labels(seg, start > 0, star != std::string_view::npos);
            if (!converted) return std::nullopt;
            out += *converted;
            if (star == std::string_view::npos) break;
            out += '*';
            start = star + 1;
        }
    }
    for (char& c : out) c = lower_ascii(c);
    if (out.size() >= 2 && out.back() == '.' && out[out.size() - 2] != '*' && out[out.size() - 2] != '.')
        out.pop_back();
    return out;
}

}  // namespace korvane::protocol
