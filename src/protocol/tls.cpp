/*
 * Finds the server name in a TLS ClientHello carried by one packet payload. client_hello_body
 * checks the record and handshake headers, then scan_server_names walks the hello's fixed fields
 * and each extension, handing every server_name extension to scan_server_name_list, which counts
 * host_name entries into one shared ServerNames and keeps a view of the first. extract_tls_sni and
 * read_tls_name take the same walk and differ only in what they accept.
 */
#include "protocol/tls.hpp"

#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {
// Big-endian 16-bit value at i and i + 1; span indexing is unchecked, so every caller first makes
// sure i + 1 is inside b.
inline std::size_t be16(Bytes b, std::size_t i) { return std::size_t(b[i]) << 8 | b[i + 1]; }

// The handshake body of a whole ClientHello in the payload's first record.
std::optional<Bytes> client_hello_body(Bytes payload) {
    const std::size_t len = payload.size();
    // 43 is the 5-byte record header, the 4-byte handshake header and the hello's 2-byte version
    // and 32-byte random; byte 0 must be content type 22 (handshake).
    if (len < 43 || payload[0] != 22 || !is_hello_record_version(payload[1])) return std::nullopt;
    // The record length at offsets 3 and 4 plus its 5-byte header must fit in the payload; a
    // record longer than the payload gives nothing.
    if (be16(payload, 3) + 5 > len) return std::nullopt;
    if (payload[5] != 1) return std::nullopt;
    const std::size_t hs_len = std::size_t(payload[6]) << 16 | std::size_t(payload[7]) << 8 | payload[8];
    // len is at least 43 here, so len - 5 cannot wrap; the returned body runs from offset 9 to the
    // payload's end, not to the handshake length.
    if (hs_len + 4 > len - 5) return std::nullopt;
    return payload.subspan(9);
}
}  // namespace

void scan_server_name_list(Bytes ext, ServerNames& out) {
    // The 2-byte list length must cover the rest exactly: a 16-byte extension must declare 14.
    if (ext.size() < 2 || be16(ext, 0) + 2 != ext.size()) {
        out.malformed = true;
        return;
    }
    std::size_t i = 2;
    while (i < ext.size()) {
        if (i + 3 > ext.size()) {
            out.malformed = true;
            return;
        }
        const std::uint8_t type = ext[i];
        const std::size_t len = be16(ext, i + 1);
        const std::size_t name_start = i + 3;
        if (name_start + len > ext.size()) {
            out.malformed = true;
            return;
        }
        if (type == 0) {
            // Post-increment: the count rises for every host_name but only the first is kept;
            // entries of other types are skipped by their length.
            if (out.host_names++ == 0) out.first = as_text(ext.subspan(name_start, len));
        }
        i = name_start + len;
    }
}

std::optional<std::string_view> parse_server_name_list(Bytes ext) {
    ServerNames names;
    scan_server_name_list(ext, names);
    if (names.malformed || names.host_names == 0 || !utf8::is_valid(names.first)) return std::nullopt;
    return names.first;
}

ServerNames scan_server_names(Bytes body) {
    ServerNames out;
    const std::size_t n = body.size();
    out.malformed = true;
    // client_version(2) random(32) session_id_len(1)
    if (n < 35) return out;
    // session_id_len sits at offset 34, after the version and random; the cipher suites' 2-byte
    // length follows the session id at 35 + s.
    const std::size_t s = body[34];
    if (n < 37 + s) return out;
    const std::size_t c = be16(body, 35 + s);
    const std::size_t k = 37 + s + c;  // compression methods count
    if (k >= n) return out;
    const std::size_t m = body[k];
    // With m compression methods the hello ends at k + 1 + m; ending exactly there is the one case
    // with no extensions block.
    if (k + 1 + m == n) {  // a hello without extensions
        out.malformed = false;
        return out;
    }
    // e skips the count byte, the m methods and the 2-byte extensions length: if only one byte
    // follows the methods, e is n + 1 and the hello is malformed.
    const std::size_t e = k + m + 3;  // first extension
    if (e > n) return out;
    const std::size_t ext_end = e + be16(body, k + 1 + m);
    if (ext_end > n) return out;
    out.malformed = false;
    std::size_t i = e;
    // Each extension is a 2-byte type and a 2-byte length; every server_name extension (type 0)
    // adds to the same ServerNames, so its counts total over all of them.
    while (i + 4 <= ext_end) {
        const std::size_t type = be16(body, i);
        const std::size_t len = be16(body, i + 2);
        const std::size_t start = i + 4;
        if (start + len > ext_end) {
            out.malformed = true;
            return out;
        }
        if (type == 0) {
            ++out.extensions;
            scan_server_name_list(body.subspan(start, len), out);
            if (out.malformed) return out;
        }
        i = start + len;
    }
    // 1 to 3 bytes left before ext_end are too few for an extension header.
    if (i != ext_end) out.malformed = true;
    return out;
}

std::optional<std::string_view> extract_tls_sni(Bytes payload) {
    auto body = client_hello_body(payload);
    if (!body) return std::nullopt;
    const ServerNames names = scan_server_names(*body);
    if (names.malformed || names.host_names == 0 || !utf8::is_valid(names.first)) return std::nullopt;
    return names.first;
}

std::optional<NameReading> read_tls_name(Bytes payload) {
    auto body = client_hello_body(payload);
    if (!body) return std::nullopt;
    const ServerNames names = scan_server_names(*body);
    // Unlike extract_tls_sni, a second extension or entry refuses the name instead of taking the
    // first.
    if (names.malformed || names.extensions > 1 || names.host_names > 1) return NameReading::refused();
    if (names.extensions == 0) return NameReading::none();
    if (names.host_names == 0) return NameReading::refused();  // a server_name naming no host
    std::string name(names.first);
    if (names.first.starts_with('[') || !fold_host_name(name)) return NameReading::refused();
    return NameReading::named(std::move(name));
}

}  // namespace korvane::protocol
