// First payloads of a TCP connection fed in random splits: the first split
// point at which the gathering stops waiting gives the same state, name and
// protocol as the whole payload, and a payload the whole of which still
// waits never stops waiting early.
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"

using namespace korvane;
using protocol::FirstPayloadState;

namespace {

struct Outcome {
    FirstPayloadState state;
    std::optional<std::string> domain;
    std::string_view protocol;
};

Outcome outcome(protocol::Bytes gathered, std::uint16_t port) {
    const auto first = protocol::check_first_payload(gathered, port);
    Outcome o{first.state, std::nullopt, {}};
    if (first.state == FirstPayloadState::Complete || first.state == FirstPayloadState::RuledOut) {
        auto info = protocol::classify_connection(first.classify_bytes(gathered), protocol::IpAddr::v4(10, 0, 0, 1),
                                                  port, true);
        o.domain = info.domain;
        // What rules out all three is decided on what has arrived, as a
        // single segment always was: only its name must agree.
        if (first.state == FirstPayloadState::Complete) o.protocol = info.protocol;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static constexpr std::uint16_t kPorts[] = {443, 80, 53, 8080};
    const std::uint16_t port = kPorts[data[0] & 3];
    std::uint32_t rng = 0x9E3779B9u ^ (std::uint32_t(data[1]) << 8 | data[2]);
    const protocol::Bytes payload(data + 3, size - 3);
    if (payload.empty()) return 0;

    const Outcome whole = outcome(payload, port);
    std::size_t have = 0;
    while (have < payload.size()) {
        rng = rng * 1664525u + 1013904223u;
        have = std::min(payload.size(), have + 1 + (rng >> 24) % 64);
        const Outcome part = outcome(payload.first(have), port);
        if (part.state == FirstPayloadState::NeedMore) continue;
        require(part.state == whole.state);
        require(part.domain == whole.domain);
        require(part.protocol == whole.protocol);
        return 0;
    }
    return 0;
}
