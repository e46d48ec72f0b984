#pragma once
// First payloads as clients send them, built byte by byte for tests and
// benchmarks: DNS messages (over UDP, and over TCP with their length),
// TLS ClientHello records and HTTP requests. Bytes are held in std::string;
// bytes() gives the vector form the protocol readers take.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

std::vector<std::uint8_t> bytes(std::string_view s);

// --- DNS ---

// A dotted name in wire form: length-prefixed labels and the root; a trailing
// dot is the root, "" is the root alone.
std::string dns_name(std::string_view dotted);

struct DnsMessage {
    std::vector<std::string> names;  // one question each, of qtype, class IN
    std::uint16_t qtype = 1;
    std::uint16_t id = 0x1234;
    std::uint16_t flags = 0x0100;          // a query asking for recursion
    std::optional<std::uint16_t> qdcount;  // the header's count, when not names.size()
    std::uint16_t arcount = 0;
    std::string after;  // bytes after the questions (records, trailing bytes)
};
std::string dns_message(const DnsMessage& m);

// One question for each name, the rest as DnsMessage's defaults.
std::string dns_questions(const std::vector<std::string>& names);
// One question for `name`.
std::string dns_query_bytes(std::string_view name, std::uint16_t qtype = 1);
// A message as DNS over TCP carries it: two bytes of length first.
std::string with_length(std::string_view message);
// The query for `name` over TCP.
std::string dns_over_tcp(std::string_view name);

// An EDNS OPT record: root owner, 4096-byte payload, no options.
inline constexpr std::string_view kEdnsOpt{"\0\0\x29\x10\0\0\0\0\0\0\0", 11};

// --- TLS ---

struct TlsExtension {
    std::uint16_t type;
    std::string data;
};

// A server_name extension listing `names` as host_name entries.
TlsExtension server_name(const std::vector<std::string>& names);

struct ClientHelloShape {
    char random = '\xAB';    // the 32 random bytes
    std::string session_id;  // empty: none
};

// One TLS record (version 3.1) holding a ClientHello (3.3) with one cipher
// suite, null compression and `extensions` in order.
std::string client_hello(const std::vector<TlsExtension>& extensions, const ClientHelloShape& shape = {});
// A ClientHello naming `sni`, after an unknown extension (0xff5a) of `pad` bytes.
std::string client_hello(std::string_view sni, std::size_t pad);

// --- HTTP ---

// A GET of "/" naming `host`, as curl sends it.
std::string http_request(const std::string& host);

}  // namespace korvane::test
