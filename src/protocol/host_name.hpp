#pragma once
// The one reading of a host name. Names from packets, cache keys, rules and
// access requests are compared in one canonical form: ASCII case folded,
// one trailing dot dropped (for an HTTP authority also its port) and a name
// holding non-ASCII text converted to its A-label ("xn--") form, the form
// clients send. A name that even so holds an empty label or a byte no host
// name carries, or that cannot be converted, is refused, never matched: a
// server could read it as another host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::protocol {

enum class NameKind : std::uint8_t {
    None,     // the payload names no host: decided by address
    Named,    // `name` holds the canonical name (`more` any further ones)
    Refused,  // the payload names a host ambiguously or unreadably: never decided
};

struct NameReading {
    NameKind kind = NameKind::None;
    std::string name;  // canonical
    // Further canonical names, only for DNS (questions, messages), where each
    // must be allowed. Kept apart so that the usual single name costs no list.
    std::vector<std::string> more;

    static NameReading none() { return {}; }
    static NameReading refused() { return {NameKind::Refused, {}, {}}; }
    static NameReading named(std::string n) { return {NameKind::Named, std::move(n), {}}; }
    // Adds a further name (the first makes the reading Named).
    void add(std::string n) {
        if (kind == NameKind::Named) {
            more.push_back(std::move(n));
            return;
        }
        kind = NameKind::Named;
        name = std::move(n);
    }
    bool operator==(const NameReading&) const = default;
};

// Letters, digits, '-' and '_' (service labels such as "_sip"), and bytes of
// non-ASCII UTF-8 text; the dot separates labels.
bool is_host_name_byte(std::uint8_t c);

// `host` folded to its canonical form, or none when it cannot name exactly
// one host. A name of ASCII bytes only is kept as sent (an A-label
// included); one with non-ASCII text goes through IDNA 2008 with the UTS #46
// mapping (U-labels to A-labels, Unicode case folded). A bracketed IPv6 literal is kept in brackets, in lower case.
std::optional<std::string> canonical_host(std::string_view host);

// canonical_host in place, for a name that is not an IPv6 literal; false
// when refused (the text is then left half folded).
bool fold_host_name(std::string& name);

// An HTTP authority, "host" or "host:port": the canonical host, the port
// dropped. Refused with user information, an unbracketed second colon or a
// port that is not a number.
std::optional<std::string> canonical_authority(std::string_view authority);

// A rule's destination pattern compared the way names are: ASCII case
// folded, non-ASCII labels in A-label form, one trailing dot dropped (unless
// the dot follows the star or another dot). The star and every other ASCII
// byte stay as written. None when non-ASCII text cannot be converted, or
// shares a label with a star: the star stands for bytes of the A-label form,
// which a U-label cut at the star does not give.
std::optional<std::string> canonical_pattern(std::string_view pattern);

}  // namespace korvane::protocol
