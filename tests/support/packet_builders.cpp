/*
 * Serialises the test payloads byte by byte: DNS names and messages, the TCP length prefix, TLS
 * server_name extensions and ClientHello records, and an HTTP GET. Every multi-byte field goes
 * through put16 or put24, which write big-endian. Each builder therefore writes its header fields
 * in wire order, followed by its nested parts. Each length is computed from the finished inner
 * bytes.
 */
#include "support/packet_builders.hpp"

namespace korvane::test {

namespace {

// High byte first; only the low 16 bits of v are written.
void put16(std::string& b, std::size_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
}

void put24(std::string& b, std::size_t v) {
    b.push_back(static_cast<char>(v >> 16));
    put16(b, v & 0xffff);
}

}  // namespace

std::vector<std::uint8_t> bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// "a.bc" becomes \x01 a \x02 b c \x00. A trailing dot ends the loop at the size, and an empty
// label between two dots is written as a lone zero byte.
std::string dns_name(std::string_view dotted) {
    std::string w;
    std::size_t start = 0;
    while (start < dotted.size()) {
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        w.push_back(static_cast<char>(dot - start));
        w.append(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    w.push_back('\0');
    return w;
}

std::string dns_message(const DnsMessage& m) {
    std::string b;
    put16(b, m.id);
    put16(b, m.flags);
    // Header counts: questions first, then zero answers and zero authority records. arcount is
    // used as given and is not checked against `after`.
    put16(b, m.qdcount.value_or(static_cast<std::uint16_t>(m.names.size())));
    put16(b, 0);
    put16(b, 0);
    put16(b, m.arcount);
    for (const auto& n : m.names) {
        b += dns_name(n);
        put16(b, m.qtype);
        // Class 1, IN.
        put16(b, 1);
    }
    return b + m.after;
}

std::string dns_questions(const std::vector<std::string>& names) { return dns_message({.names = names}); }

std::string dns_query_bytes(std::string_view name, std::uint16_t qtype) {
    return dns_message({.names = {std::string(name)}, .qtype = qtype});
}

std::string with_length(std::string_view message) {
    std::string b;
    put16(b, message.size());
    return b.append(message);
}

std::string dns_over_tcp(std::string_view name) { return with_length(dns_query_bytes(name)); }

TlsExtension server_name(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) {
        // Each entry is type 0 (host_name), a 16-bit length and the name; for "a.io" the list is 7
        // bytes and data is 00 07 followed by them.
        list.push_back('\0');
        put16(list, n.size());
        list += n;
    }
    std::string data;
    put16(data, list.size());
    return {0, data + list};
}

std::string client_hello(const std::vector<TlsExtension>& extensions, const ClientHelloShape& shape) {
    std::string exts;
    for (const auto& e : extensions) {
        put16(exts, e.type);
        put16(exts, e.data.size());
        exts += e.data;
    }
    std::string body("\x03\x03", 2);
    body.append(32, shape.random);
    body.push_back(static_cast<char>(shape.session_id.size()));
    body += shape.session_id;
    body.append("\x00\x02\x13\x01", 4);  // one cipher suite
    body.append("\x01\x00", 2);          // null compression
    put16(body, exts.size());
    body += exts;
    std::string rec("\x16\x03\x01", 3);
    // The record length counts the 4-byte handshake header (type 1, then a 24-bit length) plus the
    // body.
    put16(rec, 4 + body.size());
    rec.push_back('\x01');
    put24(rec, body.size());
    return rec + body;
}

std::string client_hello(std::string_view sni, std::size_t pad) {
    return client_hello({{0xff5a, std::string(pad, 'p')}, server_name({std::string(sni)})});
}

std::string http_request(const std::string& host) {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: korvane-test\r\nAccept: */*\r\n\r\n";
}

}  // namespace korvane::test
