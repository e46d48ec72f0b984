// Protocol probes: DNS query names, TLS server names, FTP commands
// and the classification that combines them.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/classify.hpp"
#include "protocol/dns.hpp"
#include "protocol/ftp.hpp"
#include "protocol/http.hpp"
#include "protocol/text.hpp"
#include "protocol/tls.hpp"
#include "support/packet_builders.hpp"

using namespace korvane::protocol;
using korvane::test::bytes;

namespace {

using Buf = std::vector<std::uint8_t>;

// KORVANE_SOURCE_DIR is supplied by the build. If the file is missing, EXPECT_TRUE fails the test
// but execution continues. The iterator then reads nothing and an empty buffer is returned.
Buf fixture(const std::string& name) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/net/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Buf(std::istreambuf_iterator<char>(in), {});
}

// A DNS query: header (id 0x1234, RD), one question of `name` (dotted).
Buf dns_query(std::string_view name, std::uint16_t qtype = 1, std::uint8_t flags_hi = 0x01, std::uint16_t qd = 1) {
    // flags_hi becomes the high byte of the flags word: 0x01 sets RD only, while 0x81 also sets
    // QR, marking a response. qd overrides the question count independently of the names actually
    // written.
    return bytes(korvane::test::dns_message(
        {.names = {std::string(name)}, .qtype = qtype, .flags = std::uint16_t(flags_hi << 8), .qdcount = qd}));
}

// Every classification receives this address and must echo it back unchanged.
const IpAddr kAddr = IpAddr::v4(93, 184, 216, 34);

}  // namespace

TEST(DnsQueryName, Cases) {
    auto q = dns_query("WwW.Example.COM");
    // The query name is returned with its case as sent. Lowering happens only in
    // classify_connection, as the Classify table shows.
    EXPECT_EQ(parse_dns_query_name(q), "WwW.Example.COM");

    // The name ends at its zero byte; type and class need not be present.
    Buf no_qtype(q.begin(), q.end() - 4);
    EXPECT_EQ(parse_dns_query_name(no_qtype), "WwW.Example.COM");

    auto response = dns_query("a.example", 1, 0x81);
    EXPECT_EQ(parse_dns_query_name(response), std::nullopt);
    // Both a response (QR set) and a query whose header counts zero questions yield no name.
    EXPECT_EQ(parse_dns_query_name(dns_query("a.example", 1, 0x01, 0)), std::nullopt);

    // A bare 12-byte header has no question to read, and 11 bytes cannot even hold the header.
    Buf header_only(q.begin(), q.begin() + 12);
    EXPECT_EQ(parse_dns_query_name(header_only), std::nullopt);
    Buf short_msg(q.begin(), q.begin() + 11);
    EXPECT_EQ(parse_dns_query_name(short_msg), std::nullopt);

    Buf root = header_only;
    root.push_back(0);
    // The root name, a single zero byte, is refused rather than returned as an empty string.
    EXPECT_EQ(parse_dns_query_name(root), std::nullopt);

    Buf pointer = header_only;
    // 0xC0 0x0C is a compression pointer back to offset 12. It is refused rather than followed.
    pointer.insert(pointer.end(), {0xC0, 0x0C});
    EXPECT_EQ(parse_dns_query_name(pointer), std::nullopt);

    // Every truncation inside the name is refused, never read past.
    const std::size_t name_end = 12 + 1 + 3 + 1 + 7 + 1 + 3;  // offset of the zero byte
    // cut is an exclusive end. At 13 only the first label length is present, and at name_end = 28
    // every label is present but the terminating zero at offset 28 is not. Each of these prefixes
    // is refused.
    for (std::size_t cut = 13; cut <= name_end; ++cut) {
        Buf t(q.begin(), q.begin() + cut);
        EXPECT_EQ(parse_dns_query_name(t), std::nullopt) << cut;
    }

    Buf bad_utf8 = header_only;
    // 0xC3 followed by 0x28 is not a valid UTF-8 continuation, so the label is refused. 0xC3 0xA9
    // is a valid two-byte sequence and is returned as-is.
    bad_utf8.insert(bad_utf8.end(), {2, 0xC3, 0x28, 0});
    EXPECT_EQ(parse_dns_query_name(bad_utf8), std::nullopt);
    Buf utf8 = header_only;
    utf8.insert(utf8.end(), {2, 0xC3, 0xA9, 0});
    EXPECT_EQ(parse_dns_query_name(utf8), "\xC3\xA9");

    // Over TCP the message follows its two-byte length.
    Buf tcp = {0, static_cast<std::uint8_t>(q.size())};
    tcp.insert(tcp.end(), q.begin(), q.end());
    EXPECT_EQ(parse_dns_query_name(tcp, true), "WwW.Example.COM");
    EXPECT_EQ(parse_dns_query_name(Buf{0}, true), std::nullopt);
}

TEST(TlsServerName, RealClientHellos) {
    EXPECT_EQ(extract_tls_sni(fixture("clienthello_openssl.bin")), "www.example.test");
    EXPECT_EQ(extract_tls_sni(fixture("clienthello_curl.bin")), "api.example.test");
    EXPECT_EQ(extract_tls_sni(fixture("clienthello_openssl_tls12.bin")), "legacy.example.test");
}

TEST(TlsServerName, PostQuantumKeyShare) {
    auto hello = fixture("clienthello_pq.bin");
    // The hello exceeds 1400 bytes, so it usually spans segments. A 1000-byte prefix leaves the
    // record incomplete, so no name is returned even if the bytes seen so far contain it.
    ASSERT_GT(hello.size(), 1400u);
    EXPECT_EQ(extract_tls_sni(hello), "pq.example.test");
    // The first segment of a ClientHello split across segments names nothing.
    Buf first(hello.begin(), hello.begin() + 1000);
    EXPECT_EQ(extract_tls_sni(first), std::nullopt);
}

TEST(TlsServerName, TruncationsAndForgedLengths) {
    const auto hello = fixture("clienthello_openssl.bin");
    // Every strict prefix must yield nothing, including prefixes long enough to hold the name,
    // because the record is incomplete.
    for (std::size_t cut = 0; cut < hello.size(); ++cut) {
        Buf t(hello.begin(), hello.begin() + cut);
        EXPECT_EQ(extract_tls_sni(t), std::nullopt) << cut;
    }
    // Returns a copy of the hello with the byte at offset i replaced by v.
    auto with = [&](std::size_t i, std::uint8_t v) {
        Buf b = hello;
        b[i] = v;
        return b;
    };
    // The record header is the type at byte 0, the version at bytes 1-2 and the length at bytes
    // 3-4. The handshake type follows at byte 5.
    EXPECT_EQ(extract_tls_sni(with(2, 0x00)), "www.example.test");  // record version 0x0300
    EXPECT_EQ(extract_tls_sni(with(2, 0x04)), "www.example.test");  // 0x0304
    EXPECT_EQ(extract_tls_sni(with(1, 0x10)), std::nullopt);        // 0x1001: no server reads it
    EXPECT_EQ(extract_tls_sni(with(0, 23)), std::nullopt);    // not a handshake record
    EXPECT_EQ(extract_tls_sni(with(5, 2)), std::nullopt);     // ServerHello
    EXPECT_EQ(extract_tls_sni(with(4, 0xFF)), std::nullopt);  // record longer than the payload
    // Offset 43 = 5 record bytes + 4 handshake header bytes + 2 version bytes + 32 random bytes,
    // which is the session id length. 0xFF claims 255 bytes that are not there.
    EXPECT_EQ(extract_tls_sni(with(43, 0xFF)), std::nullopt); // session id past the end
    // Every single-byte value at every offset: never a read past the buffer
    // (the sanitizers watch), and the name, when found, lies inside it.
    for (std::size_t i = 0; i < hello.size(); ++i) {
        // The five values cover zero, one, both sides of the high bit, and the maximum.
        for (int v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            auto b = with(i, static_cast<std::uint8_t>(v));
            if (auto n = extract_tls_sni(b)) {
                // The name is compared by pointer, so it must be a view that lies inside b.
                EXPECT_GE(n->data(), reinterpret_cast<const char*>(b.data()));
                EXPECT_LE(n->data() + n->size(), reinterpret_cast<const char*>(b.data() + b.size()));
            }
        }
    }
}

TEST(TlsServerName, ServerNameList) {
    // list length, entries: type 1 "x" (skipped), type 0 "host"
    Buf ext = {0x00, 0x0B, 0x01, 0x00, 0x01, 'x', 0x00, 0x00, 0x04, 'h', 'o', 's', 't'};
    // Each entry is one type byte, a two-byte name length and the name. 0x0B = 11 = (1+2+1) +
    // (1+2+4). The type-1 entry is skipped and the first type-0 name is returned.
    EXPECT_EQ(parse_server_name_list(ext), "host");
    Buf empty_name = {0x00, 0x03, 0x00, 0x00, 0x00};
    // A three-byte list with one type-0 entry of length 0 yields an empty name, not nullopt.
    EXPECT_EQ(parse_server_name_list(empty_name), "");
    Buf long_list = ext;
    long_list[1] = 0x0C;
    // A list length of 12 is one byte more than is present, so the list is refused.
    EXPECT_EQ(parse_server_name_list(long_list), std::nullopt);
    Buf name_past = {0x00, 0x05, 0x00, 0x00, 0x09, 'a', 'b'};
    // The name claims 9 bytes but only 2 follow, so it is refused.
    EXPECT_EQ(parse_server_name_list(name_past), std::nullopt);
    Buf bad_utf8 = {0x00, 0x05, 0x00, 0x00, 0x02, 0xC3, 0x28};
    EXPECT_EQ(parse_server_name_list(bad_utf8), std::nullopt);
    Buf only_other = {0x00, 0x04, 0x01, 0x00, 0x01, 'x'};
    EXPECT_EQ(parse_server_name_list(only_other), std::nullopt);
    // A list that holds no type-0 entry, or that is empty, yields nullopt.
    EXPECT_EQ(parse_server_name_list(Buf{0x00, 0x00, 0x00, 0x00}), std::nullopt);
}

TEST(FtpCommand, Cases) {
    struct Case {
        std::string payload;
        bool ftp;
    };
    // Matching ignores ASCII case. The command must be a whole word followed by a space, CRLF, or
    // the end of the payload. "USERNAME", a tab separator, a lone LF and a lone CR all fail.
    const std::vector<Case> cases = {
        {"USER anonymous\r\n", true},
        {"user bob\r\n", true},
        {"QUIT\r\n", true},
        {"noop\r\n", true},
        {"PWD", true},
        {"CWD /pub\r\n", true},
        {"USERNAME x\r\n", false},
        {"PASS\tsecret", false},
        {"QUIT\n", false},
        {"QUIT\r", false},
        {"", false},
        {"HELLO", false},
        // Full Unicode upper-casing: long s, dotless i, ligatures, sharp s.
        {"\xC5\xBFtor file\r\n", true},  // ſtor
        {"qu\xC4\xB1t\r\n", true},       // quıt
        {"li\xEF\xAC\x86 \r\n", true},   // liﬆ
        {"pa\xC3\x9F x", true},          // paß -> PASS
        {"qui\xE1\xBA\x97\r\n", false},  // quiẗ -> QUIT + combining mark
        {"\xFF\xFE", false},
    };
    // The payload is streamed into each failure message to identify the case.
    for (const auto& c : cases) EXPECT_EQ(is_ftp_command(bytes(c.payload)), c.ftp) << c.payload;
}

TEST(Classify, Table) {
    const auto hello = fixture("clienthello_openssl.bin");
    const auto query = dns_query("Mixed.Case.example");
    struct Case {
        Buf payload;
        std::uint16_t port;
        bool is_tcp;
        std::string_view protocol;
        std::optional<std::string> domain;
    };
    // The port decides which probes run. Empty payloads fall back to a name from the port (80,
    // 443) or the transport, with ICMP shown by port 0 and no TCP. DNS names are lowered, and HTTP
    // Host drops its ":8080" suffix. TLS is read on any port. FTP is found by content, and port 21
    // is labelled ftp even for junk.
    const std::vector<Case> cases = {
        {{}, 0, true, "tcp", std::nullopt},
        {{}, 0, false, "icmp", std::nullopt},
        {{}, 80, true, "http", std::nullopt},
        {{}, 443, true, "https", std::nullopt},
        {query, 53, false, "dns", "mixed.case.example"},
        {dns_query("a.example", 1, 0x81), 53, false, "dns", std::nullopt},
        // On port 53 nothing but DNS is tried.
        {bytes("GET / HTTP/1.1\r\nHost: x\r\n"), 53, true, "dns", std::nullopt},
        {bytes("GET / HTTP/1.1\r\nHost: h.example:8080\r\n\r\n"), 8080, true, "http", "h.example"},
        {bytes("GET / HTTP/1.1\r\nHOST: caps\r\n\r\n"), 80, true, "http", "caps"},
        {hello, 8443, true, "https", "www.example.test"},
        {hello, 465, true, "https", "www.example.test"},
        {bytes("noop\r\n"), 5000, true, "ftp", std::nullopt},
        {bytes("SSH-2.0-OpenSSH_9.2\r\n"), 22, true, "ssh", std::nullopt},
        {bytes("EHLO x\r\n"), 25, true, "smtp", std::nullopt},
        {bytes("EHLO x\r\n"), 587, true, "smtp", std::nullopt},
        {bytes("\x01\x02\x03"), 21, true, "ftp", std::nullopt},
        {bytes("\x01\x02\x03"), 5000, false, "udp", std::nullopt},
        {bytes("\x01\x02\x03"), 5000, true, "tcp", std::nullopt},
    };
    for (const auto& c : cases) {
        // Every result must carry the given port and address unchanged.
        auto info = classify_connection(c.payload, kAddr, c.port, c.is_tcp);
        EXPECT_EQ(info.protocol, c.protocol) << c.port;
        EXPECT_EQ(info.domain, c.domain) << c.port;
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(info.address, kAddr);
    }
    // DNS over TCP skips the length prefix.
    Buf tcp = {0, static_cast<std::uint8_t>(query.size())};
    tcp.insert(tcp.end(), query.begin(), query.end());
    EXPECT_EQ(classify_connection(tcp, kAddr, 53, true).domain, "mixed.case.example");

    // read_connection_name returns the service class separately from the name reading, whose kind
    // records whether a name was found.
    const auto name = read_connection_name(hello, 443);
    EXPECT_EQ(name.service, ServiceClass::Https);
    EXPECT_EQ(name.reading.kind, NameKind::Named);
    EXPECT_EQ(name.reading.name, "www.example.test");
}

TEST(Classify, DestinationText) {
    // The domain is preferred when present. Otherwise the address is printed, in compressed form
    // for IPv6.
    ConnectionInfo named{"x.example", "https", 443, kAddr};
    EXPECT_EQ(named.destination(), "x.example");
    ConnectionInfo v4{std::nullopt, "tcp", 1, kAddr};
    EXPECT_EQ(v4.destination(), "93.184.216.34");
    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ConnectionInfo six{std::nullopt, "tcp", 1, IpAddr::v6(v6)};
    EXPECT_EQ(six.destination(), "2001:db8::1");
}

TEST(IpAddrText, Rfc5952) {
    // Each string is already canonical, so it must round-trip. A lone zero stays uncompressed, as
    // in 2001:db8:0:1:1:1:1:1. In 2001:0:0:1::1 the longer run of three is folded. In
    // 2001:db8::2:0:0:1 the first of two equal runs is folded.
    for (std::string s : {"::", "::1", "2001:db8::1", "2001:db8:0:1:1:1:1:1", "2001:0:0:1::1", "fe80::1:2",
                          "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "2001:db8::2:0:0:1"}) {
        auto a = IpAddr::parse(s);
        ASSERT_TRUE(a) << s;
        EXPECT_EQ(a->to_string(), s);
    }
    // Upper-case hex and fully written zeros are normalised. Three-part dotted forms and host
    // names do not parse.
    EXPECT_EQ(IpAddr::parse("2001:DB8:0:0:0:0:0:1")->to_string(), "2001:db8::1");
    EXPECT_EQ(IpAddr::parse("127.127.127.127")->to_string(), "127.127.127.127");
    EXPECT_FALSE(IpAddr::parse("1.2.3"));
    EXPECT_FALSE(IpAddr::parse("example.com"));
}

TEST(LogEscaping, ControlAndInvisibleCharacters) {
    EXPECT_EQ(escape_for_log("plain.example"), "plain.example");
    EXPECT_EQ(escape_for_log("evil\r\nINFO forged"), "evil\\r\\nINFO forged");
    EXPECT_EQ(escape_for_log(std::string_view("a\0b\x1b[31m", 8)), "a\\x00b\\x1b[31m");
    EXPECT_EQ(escape_for_log("back\\slash"), "back\\\\slash");
    EXPECT_EQ(escape_for_log("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(escape_for_log("\xFF"), "\\xff");
    EXPECT_EQ(escape_for_log("\xE2\x80\xAE" "gnp.exe"), "\\u{202e}gnp.exe");
    // Escaped applies the same escaping when formatted through fmt.
    EXPECT_EQ(fmt::format("{}", Escaped{"x\ty"}), "x\\ty");
}
