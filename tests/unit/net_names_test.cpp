// One reading of a connection's name: every spelling a server accepts of
// the same host gives one canonical name, and whatever a server could read
// as another host (or two) is refused.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/classify.hpp"
#include "protocol/dns.hpp"
#include "protocol/first_payload.hpp"
#include "protocol/host_name.hpp"
#include "protocol/http.hpp"
#include "protocol/tls.hpp"
#include "support/packet_builders.hpp"

using namespace korvane::protocol;
using korvane::test::bytes;

namespace {

using Buf = std::vector<std::uint8_t>;

const NameReading kRefused = NameReading::refused();
const NameReading kNone = NameReading::none();
NameReading named(std::string n) { return NameReading::named(std::move(n)); }

// Length-prefixed labels of a dotted name; a label may hold a dot when
// given as one element.
Buf wire_name(const std::vector<std::string>& labels) {
    Buf b;
    for (const auto& l : labels) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
    return b;
}

// A query with one question per name, `additional` bytes counted as records
// in ARCOUNT = `ar`, then `trailing` bytes uncounted.
Buf dns_message(const std::vector<std::string>& names, std::uint16_t qd, std::uint16_t ar = 0,
                const Buf& additional = {}, const Buf& trailing = {}) {
    Buf b = bytes(korvane::test::dns_message({.names = names, .qdcount = qd, .arcount = ar}));
    b.insert(b.end(), additional.begin(), additional.end());
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
}

Buf dns_query(const std::vector<std::string>& names) { return bytes(korvane::test::dns_questions(names)); }

const Buf kEdnsOpt = bytes(korvane::test::kEdnsOpt);

Buf over_tcp(const std::vector<Buf>& messages) {
    Buf b;
    for (const auto& m : messages) {
        const auto framed = korvane::test::with_length({reinterpret_cast<const char*>(m.data()), m.size()});
        b.insert(b.end(), framed.begin(), framed.end());
    }
    return b;
}

// A ClientHello record whose extensions are `exts` (each type and body).
Buf client_hello(const std::vector<std::pair<std::uint16_t, Buf>>& exts) {
    std::vector<korvane::test::TlsExtension> e;
    for (const auto& [type, data] : exts) e.push_back({type, std::string(data.begin(), data.end())});
    return bytes(korvane::test::client_hello(e));
}

// A server_name extension body listing `names` as host_name entries.
Buf sni_list(const std::vector<std::string>& names) { return bytes(korvane::test::server_name(names).data); }

}  // namespace

TEST(CanonicalHost, SpellingsOfOneHostAndRefusals) {
    struct Case {
        std::string_view raw;
        std::optional<std::string> host;       // canonical_host
        std::optional<std::string> authority;  // canonical_authority
    };
    const std::vector<Case> cases = {
        {"denied.test", "denied.test", "denied.test"},
        {"DENIED.Test", "denied.test", "denied.test"},
        {"denied.test.", "denied.test", "denied.test"},
        {"denied.test:80", std::nullopt, "denied.test"},
        {"denied.test.:443", std::nullopt, "denied.test"},
        {"denied.test:", std::nullopt, "denied.test"},
        {"_sip._tcp.example", "_sip._tcp.example", "_sip._tcp.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
        {"10.0.0.1:8080", std::nullopt, "10.0.0.1"},
        {"[2001:DB8::1]", "[2001:db8::1]", "[2001:db8::1]"},
        {"[2001:db8::1]:8443", std::nullopt, "[2001:db8::1]"},
        {"[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]"},
        // Refused: one trailing dot only, empty labels, bytes no host carries.
        {"", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"denied.test..", std::nullopt, std::nullopt},
        {".denied.test", std::nullopt, std::nullopt},
        {"denied..test", std::nullopt, std::nullopt},
        {"user@denied.test", std::nullopt, std::nullopt},
        {"allowed.test@denied.test", std::nullopt, std::nullopt},
        {"denied.test/x", std::nullopt, std::nullopt},
        {"denied.test\\x", std::nullopt, std::nullopt},
        {"denied test", std::nullopt, std::nullopt},
        {"denied.test\t", std::nullopt, std::nullopt},
        {std::string_view("denied.test\0x", 13), std::nullopt, std::nullopt},
        {"denied.test%2e", std::nullopt, std::nullopt},
        {"*.denied.test", std::nullopt, std::nullopt},
        {"\xC3\x28.test", std::nullopt, std::nullopt},
        {"denied.test:80:80", std::nullopt, std::nullopt},
        {"denied.test:http", std::nullopt, std::nullopt},
        {"denied.test:123456", std::nullopt, std::nullopt},
        {"denied.test:65536", std::nullopt, std::nullopt},
        {"2001:db8::1", std::nullopt, std::nullopt},
        {"[2001:db8::1", std::nullopt, std::nullopt},
        {"[2001:db8::1]x", std::nullopt, std::nullopt},
        {"[fe80::1%25eth0]", std::nullopt, std::nullopt},
        {"[v1.x]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto host = canonical_host(c.raw);
        EXPECT_EQ(host, c.host) << c.raw;
        EXPECT_EQ(canonical_authority(c.raw), c.authority) << c.raw;
        // Canonical forms are fixed points.
        if (host) EXPECT_EQ(canonical_host(*host), host) << c.raw;
    }
}

// Non-ASCII names in the A-label form clients send; what IDNA cannot convert
// is refused. Pure ASCII names are taken as sent, A-labels unchecked.
TEST(CanonicalHost, NonAsciiNamesInALabelForm) {
    struct Case {
        std::string_view raw;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"bücher.test", "xn--bcher-kva.test"},
        {"BÜCHER.Test", "xn--bcher-kva.test"},
        {"Bücher.test.", "xn--bcher-kva.test"},
        {"xn--bcher-kva.test", "xn--bcher-kva.test"},
        {"XN--BCHER-KVA.test", "xn--bcher-kva.test"},
        {"www.xn--bcher-kva.bücher.test", "www.xn--bcher-kva.xn--bcher-kva.test"},
        {"_sip.bücher.test", "_sip.xn--bcher-kva.test"},
        {"faß.de", "xn--fa-hia.de"},  // nontransitional: ß kept, not "fass"
        {"ＢＵＣＨ.bücher", "buch.xn--bcher-kva"},  // full-width letters mapped
        {"bücher.test\u3002", "xn--bcher-kva.test"},  // ideographic full stop, a trailing dot
        {"xn--zz.test", "xn--zz.test"},             // ASCII: as sent
        // Refused.
        {"bücher.test.\u3002", std::nullopt},         // two trailing dots once mapped
        {"bücher.test\u3002.", std::nullopt},
        {"bücher\u3002\u3002test", std::nullopt},     // an empty label once mapped
        {"\u200B.bücher.test", std::nullopt},         // a zero-width space maps to nothing
        {"\U0001F4A9.test", std::nullopt},            // disallowed code point
        {"\uFFFD.test", std::nullopt},
        {"xn--zz.bücher.test", std::nullopt},         // bad A-label beside a U-label
        {"xn--a.bücher.test", std::nullopt},
        {"b\u00FCcher\uFF0Fx.test", std::nullopt},    // full-width solidus maps to '/'
        {"ab--c.bücher.test", std::nullopt},          // IDNA hyphen rules
        {"bücher.test\xC3", std::nullopt},            // not UTF-8
    };
    for (const auto& c : cases) {
        const auto host = canonical_host(c.raw);
        EXPECT_EQ(host, c.host) << c.raw;
        if (host) EXPECT_EQ(canonical_host(*host), host) << c.raw;
    }
    EXPECT_EQ(canonical_authority("Bücher.test.:8443"), "xn--bcher-kva.test");
    EXPECT_EQ(canonical_authority("\U0001F4A9.test:80"), std::nullopt);
}

TEST(CanonicalPattern, FoldsLikeNames) {
    struct Case {
        std::string_view raw;
        std::optional<std::string> pattern;
    };
    const std::vector<Case> cases = {
        {"Example.COM.", "example.com"},
        {"*.Denied.Test.", "*.denied.test"},
        {"*", "*"},
        {"*.", "*."},    // would widen to every name
        {"a..", "a.."},  // names never end so: matches nothing, as before
        {"10.0.0.1", "10.0.0.1"},
        {"Bücher.Test.", "xn--bcher-kva.test"},
        {"XN--BCHER-KVA.test", "xn--bcher-kva.test"},
        {"*.BÜCHER.test", "*.xn--bcher-kva.test"},
        {"bücher.*", "xn--bcher-kva.*"},
        {"www*.bücher.test", "www*.xn--bcher-kva.test"},
        // A star's own label is compared byte for byte, even where IDNA would refuse it whole.
        {"*-x.bücher.test", "*-x.xn--bcher-kva.test"},
        {"bücher.a-*", "xn--bcher-kva.a-*"},
        {"*.bücher.*", "*.xn--bcher-kva.*"},
        {"bücher.test\u3002", "xn--bcher-kva.test"},
        // Refused: a star inside a U-label, what IDNA refuses, a star nobody wrote.
        {"*ücher.test", std::nullopt},
        {"bü*.test", std::nullopt},
        {"*.bü*", std::nullopt},
        {"*.\U0001F4A9.test", std::nullopt},
        {"xn--zz.bücher.test", std::nullopt},
        {"\xC3(.test", std::nullopt},
        {"\uFF0A.bücher.test", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_pattern(c.raw), c.pattern) << c.raw;
}

// Every reader of traffic names gives the same A-label form, or a refusal.
TEST(ConnectionName, NonAsciiNamesFromEveryReader) {
    const std::string u = "B\u00DCcher.test", bad = "\U0001F4A9.test";
    EXPECT_EQ(read_http_name(bytes("GET / HTTP/1.1\r\nHost: " + u + ":80\r\n\r\n")), named("xn--bcher-kva.test"));
    EXPECT_EQ(read_http_name(bytes("GET http://" + u + "/ HTTP/1.1\r\nHost: xn--bcher-kva.test\r\n\r\n")),
              named("xn--bcher-kva.test"));
    EXPECT_EQ(read_http_name(bytes("GET / HTTP/1.1\r\nHost: " + bad + "\r\n\r\n")), kRefused);
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({u})}})), named("xn--bcher-kva.test"));
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({bad})}})), kRefused);
    EXPECT_EQ(read_dns_names(dns_query({u})), named("xn--bcher-kva.test"));
    EXPECT_EQ(read_dns_names(dns_query({"a.test", bad})), kRefused);
}

TEST(HttpName, RequestsReadAsAServerReadsThem) {
    struct Case {
        std::string payload;
        NameReading name;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: allowed.test\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHost: Allowed.TEST\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHost: allowed.test:80\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHost: allowed.test.\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHost:allowed.test\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHost: \t allowed.test \t\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHOST: allowed.test\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nhOsT: allowed.test\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nX-Host: denied.test\r\nHost: allowed.test\r\n\r\n", named("allowed.test")},
        {"POST /x HTTP/1.1\r\nHost: allowed.test\r\n\r\nHost: denied.test\r\n\r\n", named("allowed.test")},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", named("[2001:db8::1]")},
        {"GET\t/  HTTP/1.1\r\nHost: allowed.test\r\n\r\n", named("allowed.test")},
        {"OPTIONS * HTTP/1.1\r\nHost: allowed.test\r\n\r\n", named("allowed.test")},
        // The target's authority names the request.
        {"GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"GET http://Allowed.test:80/x?y HTTP/1.1\r\nHost: allowed.test\r\n\r\n", named("allowed.test")},
        {"GET https://allowed.test HTTP/1.1\r\nHost: allowed.test.:443\r\n\r\n", named("allowed.test")},
        {"GET http://denied.test/ HTTP/1.0\r\n\r\n", named("denied.test")},
        {"CONNECT denied.test:443 HTTP/1.1\r\n\r\n", named("denied.test")},
        {"CONNECT denied.test:443 HTTP/1.1\r\nHost: denied.test:443\r\n\r\n", named("denied.test")},
        // Empty lines before the request line, which servers skip.
        {"\r\nGET / HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"\r\n\r\nGET / HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"\nGET / HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"\n\r\n\nGET http://denied.test/ HTTP/1.1\r\n\r\n", named("denied.test")},
        // Any token is a method: servers route requests of methods they do not know by Host too.
        {"PROPFIND / HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"get / HTTP/1.1\r\nHost: Denied.Test\r\n\r\n", named("denied.test")},
        {"BREW /pot HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"X!#$%&'*+-.^_`|~9 / HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},
        {"GET\xC2\xA0/ HTTP/1.1\r\nHost: denied.test\r\n\r\n", named("denied.test")},  // U+00A0 as space
        {"get / HTTP/1.1\r\n\r\n", kNone},
        // No name: decided by address.
        {"GET / HTTP/1.0\r\n\r\n", kNone},
        {"GET / HTTP/1.0\r\nUser-Agent: x\r\n\r\n", kNone},
        // Refused: ambiguous or unreadable.
        {"GET http://denied.test/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"CONNECT denied.test:443 HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET http://allowed.test@denied.test/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET http:///x HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET denied.test/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET * HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test\r\nHost: denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test\r\nhost: allowed.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test, denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: \r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost : denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test\r\n denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test\nHost: denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test\rHost: denied.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", kRefused},
        {"GET / HTTP/1.1 extra\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: allowed.test\r\n", kRefused},  // the head never ends
        // A request line a server could read, but not as one line of three words.
        {"\rGET / HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},  // a bare CR before it
        {"\r\n\rGET / HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},
        {"GET /a\xC2\xA0" "b HTTP/1.1\r\nHost: denied.test\r\n\r\n", kRefused},  // U+00A0 inside the target
        {"GET /\xFF HTTP/1.1\r\nHost: denied.test\r\n\r\n", kRefused},          // not UTF-8
        {"GET /\xA0HTTP/1.1\r\nHost: denied.test\r\n\r\n", kRefused},           // Latin-1 space
        {"GET /a HTTP/1.1 HTTP/1.1\r\nHost: denied.test\r\n\r\n", kRefused},
        {"PROPFIND * HTTP/1.1\r\nHost: allowed.test\r\n\r\n", kRefused},  // "*" is OPTIONS' alone
    };
    for (const auto& c : cases) {
        const auto b = bytes(c.payload);
        const auto got = read_http_name(b);
        ASSERT_TRUE(got) << c.payload;
        EXPECT_EQ(*got, c.name) << c.payload;
    }
    // Not HTTP requests (or not whole request lines yet): the other probes go on.
    for (std::string_view s :
         {"GE", "GET / HTTP/1.1", "\r\n", "\r\n\r", "GET /\r\nHost: x\r\n\r\n", "GET / FTP/1.1\r\n\r\n",
          "GET / http/1.1\r\n\r\n", "GET( / HTTP/1.1\r\n\r\n", "GET\xC3\xA9 / HTTP/1.1\r\n\r\n",
          "GET /\x01 HTTP/1.1\r\n\r\n", " GET / HTTP/1.1\r\n\r\n", "SSH-2.0-OpenSSH_9.2\r\n",
          "EHLO mail.test\r\n", "*1\r\n$4\r\nPING\r\n", "HTTP/1.1 200 OK\r\n\r\n"})
        EXPECT_FALSE(read_http_name(bytes(s))) << s;
}

TEST(TlsName, ExactlyOneServerName) {
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({"Allowed.Test."})}})), named("allowed.test"));
    EXPECT_EQ(read_tls_name(client_hello({{10, {0, 2, 0, 29}}})), kNone);  // no server_name
    EXPECT_EQ(read_tls_name(client_hello({})), kNone);
    // Two names in one list, two extensions, a name no host carries.
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({"allowed.test", "denied.test"})}})), kRefused);
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({"allowed.test"})}, {0, sni_list({"denied.test"})}})),
              kRefused);
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({"allowed.test"})}, {10, {}}, {0, sni_list({})}})), kRefused);
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({"denied.test\\"})}})), kRefused);
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({""})}})), kRefused);
    EXPECT_EQ(read_tls_name(client_hello({{0, sni_list({})}})), kRefused);
    // A list whose length leaves bytes over.
    Buf over = sni_list({"allowed.test"});
    over.insert(over.end(), {0, 0, 11});
    EXPECT_EQ(read_tls_name(client_hello({{0, over}})), kRefused);
    // Read whatever the record's legacy version, as servers read it.
    for (std::uint8_t major : {0, 3, 15}) {
        for (std::uint8_t minor : {0, 1, 2, 3, 4, 0xFF}) {
            Buf hello = client_hello({{0, sni_list({"Denied.test"})}});
            hello[1] = major;
            hello[2] = minor;
            EXPECT_EQ(read_tls_name(hello), named("denied.test")) << int(major) << '.' << int(minor);
        }
    }
    Buf not_tls = client_hello({{0, sni_list({"denied.test"})}});
    not_tls[1] = 0x10;
    EXPECT_FALSE(read_tls_name(not_tls));
    // Not a whole ClientHello: other probes decide.
    Buf cut = client_hello({{0, sni_list({"allowed.test"})}});
    cut.pop_back();
    EXPECT_FALSE(read_tls_name(cut));
}

TEST(DnsNames, EveryQuestionAndNothingBeyondTheRecords) {
    EXPECT_EQ(read_dns_names(dns_query({"WwW.Example.COM"})), named("www.example.com"));
    EXPECT_EQ(read_dns_names(dns_query({"_sip._tcp.example"})), named("_sip._tcp.example"));
    EXPECT_EQ(read_dns_names(dns_message({"a.test"}, 1, 1, kEdnsOpt)), named("a.test"));
    EXPECT_EQ(read_dns_names(dns_query({"allowed.test", "denied.test"})),
              (NameReading{NameKind::Named, "allowed.test", {"denied.test"}}));
    // The root names no host.
    EXPECT_EQ(read_dns_names(dns_query({""})), kNone);
    Buf response = dns_query({"a.test"});
    response[2] |= 0x80;
    EXPECT_EQ(read_dns_names(response), kNone);

    EXPECT_EQ(read_dns_names(dns_message({}, 0)), kRefused);                           // no question
    EXPECT_EQ(read_dns_names(dns_message({"a.test"}, 2)), kRefused);                   // one question short
    EXPECT_EQ(read_dns_names(dns_message({"a.test"}, 1, 0, {}, {0})), kRefused);       // bytes beyond
    EXPECT_EQ(read_dns_names(dns_message({"a.test"}, 1, 0, {}, kEdnsOpt)), kRefused);  // an uncounted record
    EXPECT_EQ(read_dns_names(dns_message({"a.test"}, 1, 2, kEdnsOpt)), kRefused);      // a record short
    Buf no_qtype = dns_query({"a.test"});
    no_qtype.resize(no_qtype.size() - 4);
    EXPECT_EQ(read_dns_names(no_qtype), kRefused);
    Buf dot_label = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    auto w = wire_name({"denied.test"});  // one label holding a dot
    dot_label.insert(dot_label.end(), w.begin(), w.end());
    dot_label.insert(dot_label.end(), {0, 1, 0, 1});
    EXPECT_EQ(read_dns_names(dot_label), kRefused);
    Buf pointer = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
    EXPECT_EQ(read_dns_names(pointer), kRefused);
    EXPECT_EQ(read_dns_names(Buf{}), kRefused);

    // Over TCP every message counts, and only whole messages are read.
    const Buf two = over_tcp({dns_query({"allowed.test"}), dns_query({"denied.test"})});
    EXPECT_EQ(read_dns_names(two, true), (NameReading{NameKind::Named, "allowed.test", {"denied.test"}}));
    EXPECT_EQ(read_dns_names(Buf(two.begin(), two.end() - 1), true), kRefused);
    EXPECT_EQ(split_dns_stream(Buf(two.begin(), two.end() - 1)).whole, 2 + dns_query({"allowed.test"}).size());
}

TEST(ConnectionName, OneReadingForClassifierAndGathering) {
    // Gathering waits for the whole head, so a second Host line is seen.
    const std::string two_hosts = "GET / HTTP/1.1\r\nHost: allowed.test\r\nHost: denied.test\r\n\r\n";
    const std::size_t first_line = two_hosts.find("Host: denied");
    EXPECT_EQ(check_first_payload(bytes(two_hosts.substr(0, first_line)), 80).state, FirstPayloadState::NeedMore);
    EXPECT_EQ(check_first_payload(bytes(two_hosts), 80).state, FirstPayloadState::Unreadable);
    EXPECT_EQ(check_first_payload(bytes("GET / HTTP/1.1\nHost: x\n\n"), 80).state, FirstPayloadState::Unreadable);

    // DNS over TCP: a message still arriving is waited for; a refused one ends it at once.
    const Buf q1 = over_tcp({dns_query({"allowed.test"})});
    Buf q12 = over_tcp({dns_query({"allowed.test"}), dns_query({"denied.test"})});
    EXPECT_EQ(check_first_payload(q1, 53).state, FirstPayloadState::Complete);
    EXPECT_EQ(check_first_payload(Buf(q12.begin(), q12.end() - 3), 53).state, FirstPayloadState::NeedMore);
    const auto whole = check_first_payload(q12, 53);
    EXPECT_EQ(whole.state, FirstPayloadState::Complete);
    const auto info = classify_connection(whole.classify_bytes(q12), IpAddr::v4(10, 0, 0, 1), 53, true);
    EXPECT_EQ(info.domain, "allowed.test");
    EXPECT_EQ(info.more_names, std::vector<std::string>{"denied.test"});
    const Buf bad = over_tcp({dns_message({}, 0), dns_query({"a.test"})});
    EXPECT_EQ(check_first_payload(Buf(bad.begin(), bad.begin() + 14 + 3), 53).state, FirstPayloadState::Unreadable);

    // The classifier refuses what the readers refuse, on every probe.
    const auto addr = IpAddr::v4(10, 0, 0, 1);
    EXPECT_TRUE(classify_connection(bytes(two_hosts), addr, 80, true).refused);
    EXPECT_TRUE(classify_connection(client_hello({{0, sni_list({"a.test", "b.test"})}}), addr, 443, true).refused);
    EXPECT_TRUE(classify_connection(dns_message({}, 0), addr, 53, false).refused);
    const auto ok = classify_connection(bytes("GET / HTTP/1.1\r\nHost: Allowed.Test.:80\r\n\r\n"), addr, 80, true);
    EXPECT_FALSE(ok.refused);
    EXPECT_EQ(ok.domain, "allowed.test");
    EXPECT_EQ(ok.protocol, "http");
}
