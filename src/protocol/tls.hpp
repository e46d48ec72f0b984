#pragma once
// The server name of a TLS ClientHello.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/host_name.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

// What a walk over a ClientHello's extensions found: how many server_name
// extensions and host_name entries it holds, and the first host_name.
struct ServerNames {
    bool malformed = false;  // a length runs past its end, or a list leaves bytes over
    unsigned extensions = 0;
    unsigned host_names = 0;
    std::string_view first;  // a view into the body
};

// Walks a ClientHello handshake body (from the client version on; the bytes
// after the 4-byte handshake header) through every extension. Every length
// is checked against the body's end.
ServerNames scan_server_names(Bytes body);

// The host_name entries of one server_name extension body, added to `out`.
void scan_server_name_list(Bytes ext, ServerNames& out);

// The first host_name entry of a server_name extension body, when it is UTF-8.
std::optional<std::string_view> parse_server_name_list(Bytes ext);

// Whether a record's legacy version (its major byte) is one a server reads a
// ClientHello under. RFC 8446 5.1 has it ignored; the strictest servers want
// major 3 (OpenSSL), the most lenient anything below 16.0 (Go's crypto/tls).
constexpr bool is_hello_record_version(std::uint8_t major) { return major < 0x10; }

// A TLS payload that starts with a handshake record (content type 22,
// a record version as above) carrying a whole ClientHello: its first
// server name when UTF-8. Nothing when the record or the handshake claims
// more bytes than the payload holds (the first segment of a split ClientHello).
std::optional<std::string_view> extract_tls_sni(Bytes payload);

// None when the payload is not a whole ClientHello. Otherwise its name:
// none without a server_name extension; refused when the hello cannot be
// walked, holds more than one server_name extension or host_name entry
// (a server may take any of them), or a name that is not one host.
std::optional<NameReading> read_tls_name(Bytes payload);

}  // namespace korvane::protocol
