#pragma once
// The server name of a TLS ClientHello.

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/text.hpp"

namespace korvane::protocol {

// Walks a ClientHello handshake body (from the client version on; the bytes
// after the 4-byte handshake header) to its server_name extension and
// returns the first host_name entry. Every length is checked against the
// body's end. A view into the body; nothing when absent or not UTF-8.
std::optional<std::string_view> find_sni_in_client_hello(Bytes body);

// The host_name entry of a server_name extension body.
std::optional<std::string_view> parse_server_name_list(Bytes ext);

// A TLS payload that starts with a handshake record (content type 22,
// record version 0x0301-0x0303) carrying a ClientHello: the server name of
// that ClientHello. Nothing when the record or the handshake claims more bytes
// than the payload holds (the first segment of a split ClientHello).
std::optional<std::string_view> extract_tls_sni(Bytes payload);

}  // namespace korvane::protocol
