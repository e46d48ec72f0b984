// Gathering the first payload of a TCP connection: when it still waits,
// when its name is complete, when the bytes rule a name out, and when a
// name carrier cannot be read.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"
#include "support/packet_builders.hpp"

using namespace korvane::protocol;
using korvane::test::bytes;

namespace {

using Buf = std::vector<std::uint8_t>;
using S = FirstPayloadState;

// Reads a binary file from tests/data/net under the source directory. A missing file fails the
// test but still returns an empty buffer.
Buf fixture(const std::string& name) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/net/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Buf(std::istreambuf_iterator<char>(in), {});
}

// A DNS message carrying one name, with the two-byte length prefix that DNS over TCP uses. The
// "DNS response" case passes 0x8100 for flags.
Buf dns_over_tcp(std::string_view name, std::uint16_t flags = 0x0100) {
    using namespace korvane::test;
    return bytes(with_length(dns_message({.names = {std::string(name)}, .flags = flags})));
}

// The ClientHello of a one-record fixture cut into TLS records of at most
// `chunk` handshake bytes, each of record version 3.`minor`.
Buf in_records(const Buf& record, std::size_t chunk, std::uint8_t minor = 1) {
    // Starts at offset 5 to skip the fixture's own record header. Each chunk gets a header of type
    // 22, version 3.minor and a big-endian 16-bit length. With chunk 100 the headers sit at 0,
    // 105, 210 and so on.
    Buf out;
    for (std::size_t at = 5; at < record.size(); at += chunk) {
        const std::size_t n = std::min(chunk, record.size() - at);
        out.insert(out.end(), {22, 3, minor, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), record.begin() + static_cast<long>(at), record.begin() + static_cast<long>(at + n));
    }
    return out;
}

// The records with the record header at `at` given version `major`.`minor`.
Buf with_version(Buf records, std::uint8_t major, std::uint8_t minor, std::size_t at = 0) {
    // Overwrites the two version bytes of the record header that starts at `at`.
    records[at + 1] = major;
    records[at + 2] = minor;
    return records;
}

// Classifies only the bytes that the first-payload result selects, as a real caller would, using a
// fixed address.
std::optional<std::string> name_of(const Buf& gathered, std::uint16_t port) {
    auto first = check_first_payload(gathered, port);
    return classify_connection(first.classify_bytes(gathered), IpAddr::v4(10, 0, 0, 1), port, true).domain;
}

}  // namespace

// State is checked for every case, and the name only for Complete ones. A Complete payload can
// still carry no name: a Host line after the empty line is body, and a DNS response names nothing.
// Payloads that rule out a name do so at the first byte that no request line, TLS record or DNS
// message allows.
TEST(FirstPayload, StatesOfTypicalPayloads) {
    const Buf hello = fixture("clienthello_openssl.bin");
    Buf not_hello = hello;
    not_hello[5] = 2;  // a ServerHello
    Buf interrupted = in_records(hello, 100);
    // Offset 105 is the type byte of the second record header that in_records(hello, 100) writes.
    interrupted[105] = 23;  // application data before the handshake is whole
    struct Case {
        const char* what;
        Buf payload;
        std::uint16_t port;
        S state;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"method prefix", bytes("GE"), 80, S::NeedMore, {}},
        {"request line open", bytes("GET / HTTP/1.1"), 80, S::NeedMore, {}},
        {"Host value open", bytes("GET / HTTP/1.1\r\nHost: a.test"), 80, S::NeedMore, {}},
        {"headers open", bytes("GET / HTTP/1.1\r\nAccept: */*\r\n"), 80, S::NeedMore, {}},
        {"Host line whole, head open", bytes("GET / HTTP/1.1\r\nHost: a.test\r\n"), 8080, S::NeedMore, {}},
        {"head whole", bytes("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), 8080, S::Complete, "a.test"},
        {"lower-case host", bytes("GET / HTTP/1.1\r\nhost: b.test\r\n\r\n"), 80, S::Complete, "b.test"},
        {"two Host fields", bytes("GET / HTTP/1.1\r\nhost: b.test\r\nHost: c.test\r\n\r\n"), 80, S::Unreadable, {}},
        {"Host in the body", bytes("POST / HTTP/1.1\r\n\r\n\r\nHost: e.test\r\n"), 80, S::Complete, {}},
        {"capitals", bytes("GET / HTTP/1.1\r\nHOST: d.test\r\n\r\n"), 80, S::Complete, "d.test"},
        {"no space", bytes("GET / HTTP/1.1\r\nHost:d.test\r\n\r\n"), 80, S::Complete, "d.test"},
        {"not UTF-8 beside the name", bytes("GET / HTTP/1.1\r\nX: \xff\r\nHost: d.test\r\n\r\n"), 80, S::Complete,
         "d.test"},
        {"a bare LF", bytes("GET / HTTP/1.1\nHost: d.test\r\n"), 80, S::Unreadable, {}},
        {"body bytes after the name", bytes("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n\xff"), 80, S::Complete, "a.test"},
        {"two-word request line", bytes("GET /\r\nHost: a.test\r\n"), 80, S::RuledOut, {}},
        // Empty lines first, methods as tokens.
        {"an empty line so far", bytes("\r\n"), 80, S::NeedMore, {}},
        {"a CR so far", bytes("\r\n\r"), 80, S::NeedMore, {}},
        {"bare LF lines so far", bytes("\n\n"), 80, S::NeedMore, {}},
        {"empty lines, then a request", bytes("\r\n\nGET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), 80, S::Complete,
         "a.test"},
        {"a bare CR, then a request", bytes("\r\rGET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), 80, S::Unreadable, {}},
        {"a token so far", bytes("PROPF"), 80, S::NeedMore, {}},
        {"a token and a cut UTF-8 space", bytes("PROPFIND\xE3\x80"), 80, S::NeedMore, {}},
        {"any token as method", bytes("PROPFIND / HTTP/1.1\r\nHost: a.test\r\n\r\n"), 80, S::Complete, "a.test"},
        {"lower-case method", bytes("\r\nget / HTTP/1.1\r\nHost: a.test\r\n\r\n"), 80, S::Complete, "a.test"},
        {"\"HTTP/\" beside bytes not UTF-8", bytes("GET /\xFF HTTP/1.1\r\n"), 80, S::Unreadable, {}},
        // Ruled out at the first byte that no request line holds there, not at a line end.
        {"binary", Buf{0x00, 0x00, 0x01, 0x2C}, 80, S::RuledOut, {}},
        {"binary after empty lines", Buf{'\r', '\n', 0x80}, 80, S::RuledOut, {}},
        {"binary after a token", Buf{'A', 0x00, 0x00, 0x00}, 27017, S::RuledOut, {}},
        {"binary after a token and space", Buf{'A', ' ', 0x02, 0xFF}, 9000, S::RuledOut, {}},
        {"a token, then punctuation", bytes("GET(/"), 80, S::RuledOut, {}},
        {"a token, then non-ASCII", bytes("GET\xC3\xA9"), 80, S::RuledOut, {}},
        {"a one-word line", bytes("PING\r\n"), 6379, S::RuledOut, {}},
        {"SSH banner", bytes("SSH-2.0-x\r\n"), 22, S::RuledOut, {}},
        {"TLS header begun", Buf{22, 3}, 443, S::NeedMore, {}},
        {"not a TLS record version", Buf{22, 0x10}, 443, S::RuledOut, {}},
        {"not a ClientHello", not_hello, 443, S::RuledOut, {}},
        {"ClientHello", hello, 443, S::Complete, "www.example.test"},
        {"ClientHello in 100-byte records", in_records(hello, 100), 443, S::Complete, "www.example.test"},
        {"ClientHello in 1-byte records", in_records(hello, 1), 443, S::Complete, "www.example.test"},
        {"ClientHello under record version 3.0", with_version(hello, 3, 0), 443, S::Complete, "www.example.test"},
        {"ClientHello under record version 3.4", with_version(hello, 3, 4), 443, S::Complete, "www.example.test"},
        {"ClientHello under record version 0.2", with_version(hello, 0, 2), 443, S::Complete, "www.example.test"},
        {"ClientHello in records of version 3.0", in_records(hello, 100, 0), 443, S::Complete, "www.example.test"},
        {"a record of version 16.0 inside", with_version(in_records(hello, 100), 0x10, 0, 105), 443, S::Unreadable,
         {}},
        {"record of another type inside", interrupted, 443, S::Unreadable, {}},
        {"DNS length only", Buf{0, 30}, 53, S::NeedMore, {}},
        {"DNS query", dns_over_tcp("Q.example.test"), 53, S::Complete, "q.example.test"},
        {"DNS response", dns_over_tcp("q.example.test", 0x8100), 53, S::Complete, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_first_payload(c.payload, c.port).state, c.state);
        if (c.state == S::Complete) EXPECT_EQ(name_of(c.payload, c.port), c.name);
    }
}

// Each prefix of a payload must either wait or already agree with the whole payload's name, so
// acting on the first answer other than NeedMore never yields a different name.
TEST(FirstPayload, EveryPrefixWaitsOrAgreesWithTheWhole) {
    const Buf hello = fixture("clienthello_pq.bin");
    const struct {
        Buf payload;
        std::uint16_t port;
    } payloads[] = {
        {hello, 443},
        {in_records(hello, 700), 443},
        {bytes("GET /x HTTP/1.1\r\nUser-Agent: t\r\nHost: pq.example.test\r\nAccept: */*\r\n\r\n"), 80},
        {bytes("\r\n\nPROPFIND /x HTTP/1.1\r\nHost: pq.example.test\r\n\r\n"), 80},
        {in_records(with_version(hello, 3, 0), 700, 4), 443},
        {dns_over_tcp("pq.example.test"), 53},
    };
    for (const auto& p : payloads) {
        const auto whole = check_first_payload(p.payload, p.port);
        ASSERT_EQ(whole.state, S::Complete);
        const auto name = name_of(p.payload, p.port);
        ASSERT_EQ(name, "pq.example.test");
        // Every non-empty proper prefix, one byte longer each time.
        for (std::size_t n = 1; n < p.payload.size(); ++n) {
            const Buf part(p.payload.begin(), p.payload.begin() + static_cast<long>(n));
            const auto st = check_first_payload(part, p.port).state;
            // Waiting is always acceptable for a prefix. Any other state must be Complete with the
            // same name.
            if (st == S::NeedMore) continue;
            ASSERT_EQ(st, S::Complete) << n;
            ASSERT_EQ(name_of(part, p.port), name) << n;
        }
    }
}
