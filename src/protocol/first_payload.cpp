#include "protocol/first_payload.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/dns.hpp"
#include "protocol/http.hpp"
#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

using State = FirstPayloadState;

inline std::size_t be16(Bytes b, std::size_t i) { return std::size_t(b[i]) << 8 | b[i + 1]; }

FirstPayload state(State s, std::size_t length = 0) { return FirstPayload{s, length, {}}; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The handshake of a ClientHello, gathered over as many handshake records as
// it was cut into.
FirstPayload check_tls(Bytes buf) {
    const std::size_t size = buf.size();
    if (size >= 2 && buf[1] != 3) return state(State::RuledOut);
    if (size >= 3 && (buf[2] < 1 || buf[2] > 3)) return state(State::RuledOut);
    std::vector<std::uint8_t> hs;  // filled only once a second record is needed
    std::size_t hs_have = 0;
    std::size_t pos = 0;
    for (;;) {
        if (size - pos < 5) return state(State::NeedMore);
        const bool version_ok = buf[pos + 1] == 3 && buf[pos + 2] >= 1 && buf[pos + 2] <= 3;
        if (buf[pos] != 22 || !version_ok) return state(pos == 0 ? State::RuledOut : State::Unreadable);
        const std::size_t rlen = be16(buf, pos + 3);
        const std::size_t frag_end = std::min(size, pos + 5 + rlen);
        Bytes frag = buf.subspan(pos + 5, frag_end - (pos + 5));
        if (pos > 0 || !hs.empty()) hs.insert(hs.end(), frag.begin(), frag.end());
        hs_have += frag.size();
        // The handshake so far: the first record's fragment, or what was gathered.
        Bytes got = hs.empty() && pos == 0 ? frag : Bytes(hs);
        if (hs_have >= 1 && got[0] != 1) return state(State::RuledOut);  // not a ClientHello
        if (hs_have >= 4) {
            const std::size_t need = 4 + (std::size_t(got[1]) << 16 | std::size_t(got[2]) << 8 | got[3]);
            if (need > 0xFFFF) return state(State::Unreadable);  // never fits one record
            if (hs_have >= need) {
                if (pos == 0) {
                    // Inside the first record: read as one record, once it is whole.
                    if (frag_end < pos + 5 + rlen) return state(State::NeedMore);
                    return state(State::Complete, 5 + rlen);
                }
                FirstPayload r = state(State::Complete);
                r.rebuilt = {22, buf[1], buf[2], static_cast<std::uint8_t>(need >> 8),
                             static_cast<std::uint8_t>(need)};
                r.rebuilt.insert(r.rebuilt.end(), hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(need));
                return r;
            }
        }
        if (frag_end < pos + 5 + rlen) return state(State::NeedMore);
        if (pos == 0) hs.assign(frag.begin(), frag.end());
        pos += 5 + rlen;
    }
}

FirstPayload check_http(Bytes buf) {
    const std::string_view text = as_text(buf);
    bool method = false, prefix = false;
    for (auto m : HTTP_METHODS) {
        if (text.starts_with(m)) method = true;
        if (text.size() < m.size() && m.starts_with(text)) prefix = true;
    }
    if (!method) return state(prefix ? State::NeedMore : State::RuledOut);
    const std::size_t line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return state(State::NeedMore);
    if (!is_http_request_line(text.substr(0, line_end))) return state(State::RuledOut);

    static constexpr std::string_view kHost = "\r\nHost: ";
    static constexpr std::string_view kHostLower = "\r\nhost: ";
    const std::size_t headers_end = text.find("\r\n\r\n", line_end);
    auto in_headers = [&](std::size_t p) {
        return p != std::string_view::npos && (headers_end == std::string_view::npos || p < headers_end);
    };
    auto named = [&](std::size_t length) {
        // The name must read as the classifier reads it (UTF-8 up to there).
        if (!find_http_host(buf.first(length))) return state(State::Unreadable);
        return state(State::Complete, length);
    };
    const std::size_t host = text.find(kHost);
    if (in_headers(host)) {
        const std::size_t value_end = text.find("\r\n", host + kHost.size());
        if (value_end == std::string_view::npos) return state(State::NeedMore);
        return named(value_end + 2);
    }
    if (headers_end == std::string_view::npos) return state(State::NeedMore);
    const std::size_t length = headers_end + 4;
    if (in_headers(text.find(kHostLower))) return named(length);
    // A Host header in a form the classifier does not read ("HOST:", no
    // space): the server would still use it.
    for (std::size_t p = text.find("\r\n", line_end); p < headers_end; p = text.find("\r\n", p + 2))
        if (ascii_iequal(text.substr(p + 2, 5), "host:")) return state(State::Unreadable);
    return state(State::Complete, length);  // a request without a name
}

FirstPayload check_dns_over_tcp(Bytes buf) {
    if (buf.size() < 2) return state(State::NeedMore);
    const std::size_t len = be16(buf, 0);
    const Bytes msg = buf.subspan(2, std::min(buf.size() - 2, len));
    // Whatever is decided reads this message only, not what follows it.
    const auto ruled_out = state(State::RuledOut, 2 + msg.size());
    if (msg.size() >= 3 && (msg[2] & 0x80)) return ruled_out;                 // a response
    if (msg.size() >= 6 && (msg[4] | msg[5]) == 0) return ruled_out;          // no question
    if (auto name = find_dns_query_name(msg, false))
        return state(State::Complete, 2 + 12 + name->wire.size());
    // Only a name still arriving can succeed.
    for (std::size_t i = 12; i < msg.size();) {
        const std::size_t l = msg[i];
        if (l == 0 || l >= 64) return ruled_out;
        if (i + 1 + l >= msg.size()) break;
        if (!utf8::is_valid(msg.subspan(i + 1, l))) return ruled_out;
        i += 1 + l;
    }
    if (msg.size() == len) return ruled_out;  // the whole message, without a name
    return state(State::NeedMore);
}

}  // namespace

Bytes FirstPayload::classify_bytes(Bytes gathered) const {
    if (!rebuilt.empty()) return rebuilt;
    if (length > 0) return gathered.first(std::min(length, gathered.size()));
    return gathered;
}

FirstPayload check_first_payload(Bytes gathered, std::uint16_t port) {
    if (gathered.empty()) return state(State::NeedMore);
    if (port == 53) return check_dns_over_tcp(gathered);
    if (gathered[0] == 22) return check_tls(gathered);
    return check_http(gathered);
}

}  // namespace korvane::protocol
