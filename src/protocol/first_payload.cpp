#include "protocol/first_payload.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/dns.hpp"
#include "protocol/http.hpp"
#include "protocol/tls.hpp"

namespace korvane::protocol {

namespace {

using State = FirstPayloadState;

inline std::size_t be16(Bytes b, std::size_t i) { return std::size_t(b[i]) << 8 | b[i + 1]; }

FirstPayload state(State s, std::size_t length = 0) { return FirstPayload{s, length, {}, {}}; }

// The handshake of a ClientHello, gathered over as many handshake records as
// it was cut into.
FirstPayload check_tls(Bytes buf) {
    const std::size_t size = buf.size();
    if (size >= 2 && !is_hello_record_version(buf[1])) return state(State::RuledOut);
    std::vector<std::uint8_t> hs;  // filled only once a second record is needed
    std::size_t hs_have = 0;
    std::size_t pos = 0;
    for (;;) {
        if (size - pos < 5) return state(State::NeedMore);
        if (buf[pos] != 22 || !is_hello_record_version(buf[pos + 1]))
            return state(pos == 0 ? State::RuledOut : State::Unreadable);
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
                r.rebuilt.resize(5 + need);
                const std::uint8_t header[5] = {22, buf[1], buf[2], static_cast<std::uint8_t>(need >> 8),
                                                static_cast<std::uint8_t>(need)};
                std::copy_n(header, 5, r.rebuilt.begin());
                std::copy_n(hs.begin(), need, r.rebuilt.begin() + 5);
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
    const RequestLineScan request = scan_request_line(text);
    switch (request.state) {
        case RequestLine::Partial: return state(State::NeedMore);
        case RequestLine::NotHttp: return state(State::RuledOut);
        case RequestLine::Bad: return state(State::Unreadable);
        case RequestLine::Whole: break;
    }
    // The whole head: a second Host field or a line a server reads
    // otherwise may come anywhere in it.
    const HttpHeadScan head = scan_http_head(text, request.start);
    if (head.state == HttpHead::Bad) return state(State::Unreadable);
    if (head.state == HttpHead::Partial) return state(State::NeedMore);
    NameReading name = read_http_head_name(text, request, head);
    if (name.kind == NameKind::Refused) return state(State::Unreadable);
    FirstPayload whole = state(State::Complete, head.length);
    whole.reading = std::move(name);
    return whole;
}

// Whole messages, each read and decided; a message still arriving is waited for.
FirstPayload check_dns_over_tcp(Bytes buf) {
    const DnsStreamSplit split = split_dns_stream(buf);
    if (split.whole == 0) return state(State::NeedMore);
    NameReading names = read_dns_names(buf.first(split.whole), true);
    if (names.kind == NameKind::Refused) return state(State::Unreadable);
    if (split.partial) return state(State::NeedMore);
    FirstPayload whole = state(State::Complete, split.whole);
    whole.reading = std::move(names);
    return whole;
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
