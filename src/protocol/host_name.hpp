#pragma once
// The one reading of a host name. Names from packets, cache keys, rules and
// access requests are compared in one canonical form: ASCII case folded and
// one trailing dot dropped (for an HTTP authority also its port). A name
// that even so holds an empty label or a byte no host name carries is
// refused, never matched: a server could read it as another host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::protocol {

enum class NameKind : std::uint8_t {
    None,     // the payload names no host: decided by address
    Named,    // `names` holds one or more canonical names
    Refused,  // the payload names a host ambiguously or unreadably: never decided
};

struct NameReading {
    NameKind kind = NameKind::None;
    // Canonical names; more than one only for DNS (questions, messages), where
    // each must be allowed.
    std::vector<std::string> names;

    static NameReading none() { return {}; }
    static NameReading refused() { return {NameKind::Refused, {}}; }
    static NameReading named(std::string n) { return {NameKind::Named, {std::move(n)}}; }
    bool operator==(const NameReading&) const = default;
};

// Letters, digits, '-' and '_' (service labels such as "_sip"), and bytes of
// non-ASCII UTF-8 text; the dot separates labels.
bool is_host_name_byte(std::uint8_t c);

// `host` folded to its canonical form, or none when it cannot name exactly
// one host. A bracketed IPv6 literal is kept in brackets, in lower case.
std::optional<std::string> canonical_host(std::string_view host);

// An HTTP authority, "host" or "host:port": the canonical host, the port
// dropped. Refused with user information, an unbracketed second colon or a
// port that is not a number.
std::optional<std::string> canonical_authority(std::string_view authority);

// A rule's destination pattern compared the way names are: ASCII case
// folded, one trailing dot dropped (unless the dot follows the star or
// another dot). The star and every other byte stay as written.
std::string canonical_pattern(std::string_view pattern);

}  // namespace korvane::protocol
