// First payloads of a TCP connection fed in random splits: they give the
// same state, names (or refusal) and protocol as the whole payload, duplicate
// fields and extensions included, and a payload the whole of which still
// waits never stops waiting early. DNS over TCP is read in rounds (each
// ending at a message boundary); the rounds' names together are the whole's.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"

using namespace korvane;
using protocol::FirstPayloadState;

namespace {

struct Outcome {
    FirstPayloadState state = FirstPayloadState::NeedMore;
    std::vector<std::string> names;
    bool refused = false;
    std::string_view protocol;
};

// Feeds `payload` in pieces ending at `cuts` (the last at its size), each
// round starting afresh after a DNS round that was complete.
Outcome feed(protocol::Bytes payload, const std::vector<std::size_t>& cuts, std::uint16_t port) {
    Outcome o;
    std::size_t round_start = 0;
    for (const std::size_t cut : cuts) {
        for (;;) {
            const auto gathered = payload.subspan(round_start, cut - round_start);
            if (gathered.empty()) break;
            const auto first = protocol::check_first_payload(gathered, port);
            o.state = first.state;
            if (first.state == FirstPayloadState::NeedMore) break;
            if (first.state == FirstPayloadState::Unreadable) {
                // Refused, whatever whole messages passed in rounds before.
                o.protocol = {};
                o.names.clear();
                return o;
            }
            const auto bytes = first.classify_bytes(gathered);
            // A name the check read on its way is the name a fresh reading gives.
            auto checked = first;
            const auto taken = protocol::read_connection_name(checked, bytes, port, true);
            const auto fresh = protocol::read_connection_name(bytes, port, true);
            require(taken.service == fresh.service && taken.reading == fresh.reading);
            const auto info = protocol::classify_connection(bytes, protocol::IpAddr::v4(10, 0, 0, 1), port, true);
            o.refused = o.refused || info.refused;
            if (info.domain) o.names.push_back(*info.domain);
            o.names.insert(o.names.end(), info.more_names.begin(), info.more_names.end());
            // What rules out all three is decided on what has arrived, as a
            // single segment always was: only its name must agree.
            if (first.state == FirstPayloadState::Complete) o.protocol = info.protocol;
            if (port != 53 || first.state != FirstPayloadState::Complete) return o;
            round_start += bytes.size();
            o.state = FirstPayloadState::NeedMore;
        }
    }
    return o;
}

void check_canonical(const Outcome& o) {
    for (const auto& n : o.names) require(protocol::canonical_host(n) == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static constexpr std::uint16_t kPorts[] = {443, 80, 53, 8080};
    const std::uint16_t port = kPorts[data[0] & 3];
    std::uint32_t rng = 0x9E3779B9u ^ (std::uint32_t(data[1]) << 8 | data[2]);
    const protocol::Bytes payload(data + 3, size - 3);
    if (payload.empty()) return 0;

    const Outcome whole = feed(payload, {payload.size()}, port);
    check_canonical(whole);
    std::vector<std::size_t> cuts;
    std::size_t have = 0;
    while (have < payload.size()) {
        rng = rng * 1664525u + 1013904223u;
        have = std::min(payload.size(), have + 1 + (rng >> 24) % 64);
        cuts.push_back(have);
    }
    const Outcome split = feed(payload, cuts, port);
    check_canonical(split);
    if (whole.state == FirstPayloadState::NeedMore) {
        // Whole DNS rounds may be read before a message still arriving.
        if (port != 53) require(split.state == FirstPayloadState::NeedMore && split.names.empty());
        return 0;
    }
    require(split.state == whole.state);
    require(split.names == whole.names);
    require(split.refused == whole.refused);
    require(split.protocol == whole.protocol);
    return 0;
}
