/*
 * Reads the question names of DNS requests in two ways. find_dns_query_name checks a message and
 * locates the first question's wire name without allocating, and DnsNameView turns that span into
 * dotted text on demand. read_dns_names parses every question of one UDP message or of a TCP
 * stream. It folds each name and refuses the whole payload when any message is malformed.
 * split_dns_stream cuts a TCP stream at its two-byte length prefixes; read_dns_names uses it to
 * require whole messages.
 */
#include "protocol/dns.hpp"

#include <cstring>
#include <vector>

#include "util/utf8.hpp"

namespace korvane::protocol {

// Relies on the span from find_dns_query_name, whose labels all fit. For example, wire bytes 3 a b
// c 2 d e 0 give "abc.de".
void DnsNameView::append_to(std::string& out) const {
    std::size_t i = 0;
    bool first = true;
    while (i < wire.size() && wire[i] != 0) {
        std::size_t len = wire[i];
        if (!first) out += '.';
        first = false;
        out.append(reinterpret_cast<const char*>(wire.data() + i + 1), len);
        i += 1 + len;
    }
}

std::string DnsNameView::to_string() const {
    std::string s;
    // The wire holds one more length byte than there are dots, plus the final zero. The 8 wire
    // bytes above reserve 6, exactly the length of "abc.de".
    s.reserve(text_size());
    append_to(s);
    return s;
}

std::optional<DnsNameView> find_dns_query_name(Bytes payload, bool over_tcp) {
    if (over_tcp) {
        if (payload.size() < 2) return std::nullopt;
        // The length prefix is skipped without being checked against the bytes that follow.
        payload = payload.subspan(2);
    }
    const std::size_t n = payload.size();
    if (n < 12) return std::nullopt;
    // The high bit of the flags byte is QR.
    if (payload[2] & 0x80) return std::nullopt;  // a response
    // QDCOUNT is zero, so there is no question to read.
    if ((payload[4] | payload[5]) == 0) return std::nullopt;
    if (n == 12) return std::nullopt;
    std::size_t i = 12;
    if (payload[i] == 0) return std::nullopt;  // the root name
    while (true) {
        std::size_t len = payload[i];
        // This also rejects compression pointers (top bits 11) and the other label forms with
        // either top bit set.
        if (len >= 64) return std::nullopt;
        // Label bytes plus the next length byte must lie inside the payload.
        if (i + 1 + len >= n) return std::nullopt;
        if (!utf8::is_valid(payload.subspan(i + 1, len))) return std::nullopt;
        i += 1 + len;
        if (payload[i] == 0) break;
    }
    // Offset 12 through the terminating zero byte inclusive, hence the +1.
    return DnsNameView{payload.subspan(12, i - 12 + 1)};
}

std::optional<std::string> parse_dns_query_name(Bytes payload, bool over_tcp) {
    auto v = find_dns_query_name(payload, over_tcp);
    if (!v) return std::nullopt;
    return v->to_string();
}

namespace {

inline std::size_t be16(Bytes b, std::size_t i) { return std::size_t(b[i]) << 8 | b[i + 1]; }

// Skips a record's owner name, which may end in a compression pointer.
bool skip_record_name(Bytes m, std::size_t& i) {
    // A pointer ends the name after its two bytes and is not followed.
    for (;;) {
        if (i >= m.size()) return false;
        const std::size_t l = m[i];
        if (l == 0) {
            ++i;
            return true;
        }
        if ((l & 0xC0) == 0xC0) {
            if (i + 2 > m.size()) return false;
            i += 2;
            return true;
        }
        if (l >= 64) return false;
        i += 1 + l;
    }
}

// One message; false when it must be refused. Names are appended to `out`.
bool read_message(Bytes m, NameReading& out) {
    if (m.size() < 12) return false;
    // `out` is left unchanged, so a lone response reads as no name rather than a refusal.
    if (m[2] & 0x80) return true;  // a response names nothing to decide
    const std::size_t questions = be16(m, 4);
    if (questions == 0) return false;
    std::size_t i = 12;
    for (std::size_t q = 0; q < questions; ++q) {
        std::string name;
        for (;;) {
            if (i >= m.size()) return false;
            const std::size_t l = m[i];
            if (l == 0) break;
            // The label plus the next length byte must fit, so a name cut short refuses.
            if (l >= 64 || i + 1 + l >= m.size()) return false;
            if (!name.empty()) name += '.';
            const auto* label = reinterpret_cast<const char*>(m.data() + i + 1);
            // A dot inside a label would read as two labels.
            if (std::memchr(label, '.', l) != nullptr) return false;
            name.append(label, l);
            i += 1 + l;
        }
        // Steps past the zero byte that ends the name.
        ++i;
        if (i + 4 > m.size()) return false;  // QTYPE and QCLASS
        i += 4;
        // A root question is still counted and its QTYPE and QCLASS consumed, but it adds no name.
        if (name.empty()) continue;  // the root
        if (!fold_host_name(name)) return false;
        out.add(std::move(name));
    }
    // Sums the answer, authority and additional counts. Each record takes its owner name, a
    // 10-byte fixed part with RDLENGTH at offset 8, then its data; an owner C0 0C with rdlength 4
    // spans 16 bytes.
    const std::size_t records = be16(m, 6) + be16(m, 8) + be16(m, 10);
    for (std::size_t r = 0; r < records; ++r) {
        if (!skip_record_name(m, i) || i + 10 > m.size()) return false;
        const std::size_t rdlength = be16(m, i + 8);
        i += 10 + rdlength;
        if (i > m.size()) return false;
    }
    // Bytes after the last counted record refuse the message.
    return i == m.size();
}

}  // namespace

// For example, the stream 0 3 x x x 0 5 y gives whole = 5: after it 3 bytes remain, fewer than the
// 2 + 5 the next message needs, so partial is set.
DnsStreamSplit split_dns_stream(Bytes stream) {
    DnsStreamSplit s;
    while (s.whole < stream.size()) {
        // The size test runs first so that the subtraction cannot wrap.
        if (stream.size() - s.whole < 2 || stream.size() - s.whole - 2 < be16(stream, s.whole)) {
            s.partial = true;
            break;
        }
        s.whole += 2 + be16(stream, s.whole);
    }
    return s;
}

NameReading read_dns_names(Bytes payload, bool over_tcp) {
    NameReading r;
    if (!over_tcp) {
        if (!read_message(payload, r)) return NameReading::refused();
    } else {
        const DnsStreamSplit split = split_dns_stream(payload);
        if (split.partial || split.whole == 0) return NameReading::refused();
        // With no partial message, whole equals payload.size(), so every subspan on these
        // boundaries lies inside the payload.
        for (std::size_t i = 0; i < payload.size(); i += 2 + be16(payload, i))
            if (!read_message(payload.subspan(i + 2, be16(payload, i)), r)) return NameReading::refused();
    }
    return r;
}

}  // namespace korvane::protocol
