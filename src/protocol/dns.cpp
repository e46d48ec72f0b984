#include "protocol/dns.hpp"

#include "util/utf8.hpp"

namespace korvane::protocol {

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
    s.reserve(text_size());
    append_to(s);
    return s;
}

std::optional<DnsNameView> find_dns_query_name(Bytes payload, bool over_tcp) {
    if (over_tcp) {
        if (payload.size() < 2) return std::nullopt;
        payload = payload.subspan(2);
    }
    const std::size_t n = payload.size();
    if (n < 12) return std::nullopt;
    if (payload[2] & 0x80) return std::nullopt;  // a response
    if ((payload[4] | payload[5]) == 0) return std::nullopt;
    if (n == 12) return std::nullopt;
    std::size_t i = 12;
    if (payload[i] == 0) return std::nullopt;  // the root name
    while (true) {
        std::size_t len = payload[i];
        if (len >= 64) return std::nullopt;
        // Label bytes plus the next length byte must lie inside the payload.
        if (i + 1 + len >= n) return std::nullopt;
        if (!utf8::is_valid(payload.subspan(i + 1, len))) return std::nullopt;
        i += 1 + len;
        if (payload[i] == 0) break;
    }
    return DnsNameView{payload.subspan(12, i - 12 + 1)};
}

std::optional<std::string> parse_dns_query_name(Bytes payload, bool over_tcp) {
    auto v = find_dns_query_name(payload, over_tcp);
    if (!v) return std::nullopt;
    return v->to_string();
}

}  // namespace korvane::protocol
