#include "protocol/tls.hpp"

#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {
inline std::size_t be16(Bytes b, std::size_t i) { return std::size_t(b[i]) << 8 | b[i + 1]; }
inline bool record_version_ok(std::size_t v) { return v >= 0x0301 && v <= 0x0303; }
}  // namespace

std::optional<std::string_view> parse_server_name_list(Bytes ext) {
    if (ext.size() < 5) return std::nullopt;
    const std::size_t list_end = be16(ext, 0) + 2;
    if (list_end > ext.size()) return std::nullopt;
    std::size_t i = 2;
    while (i + 3 <= list_end) {
        const std::uint8_t type = ext[i];
        const std::size_t len = be16(ext, i + 1);
        const std::size_t name_start = i + 3;
        if (name_start + len > list_end) return std::nullopt;
        if (type == 0) {
            Bytes name = ext.subspan(name_start, len);
            if (!utf8::is_valid(name)) return std::nullopt;
            return as_text(name);
        }
        i = name_start + len;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_sni_in_client_hello(Bytes body) {
    const std::size_t n = body.size();
    // client_version(2) random(32) session_id_len(1)
    if (n < 35) return std::nullopt;
    const std::size_t s = body[34];
    if (n < 37 + s) return std::nullopt;
    const std::size_t c = be16(body, 35 + s);
    const std::size_t k = 37 + s + c;  // compression methods count
    if (k >= n) return std::nullopt;
    const std::size_t m = body[k];
    const std::size_t e = k + m + 3;  // first extension
    if (e > n) return std::nullopt;
    const std::size_t ext_len = be16(body, k + 1 + m);
    const std::size_t ext_end = e + ext_len;
    if (ext_end > n) return std::nullopt;
    std::size_t i = e;
    while (i + 4 <= ext_end) {
        const std::size_t type = be16(body, i);
        const std::size_t len = be16(body, i + 2);
        const std::size_t start = i + 4;
        if (start + len > ext_end) return std::nullopt;
        if (type == 0) return parse_server_name_list(body.subspan(start, len));
        i = start + len;
    }
    return std::nullopt;
}

std::optional<std::string_view> extract_tls_sni(Bytes payload) {
    const std::size_t len = payload.size();
    if (len < 43 || payload[0] != 22 || !record_version_ok(be16(payload, 1))) return std::nullopt;
    if (be16(payload, 3) + 5 > len) return std::nullopt;
    if (payload[5] != 1) return std::nullopt;
    const std::size_t hs_len = std::size_t(payload[6]) << 16 | std::size_t(payload[7]) << 8 | payload[8];
    if (hs_len + 4 > len - 5) return std::nullopt;
    return find_sni_in_client_hello(payload.subspan(9));
}

}  // namespace korvane::protocol
