#pragma once
// Whether the first bytes of a TCP connection, gathered from its first byte,
// hold the name the decision needs. A connection is decided by its name
// (TLS server name, HTTP request name, DNS query names over TCP) whenever its
// payload can still become one of those; it is never decided on less. An
// HTTP request is gathered through its whole head (a second Host field may
// come anywhere in it); DNS over TCP up to a message boundary, each such
// round decided on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/host_name.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

enum class FirstPayloadState : std::uint8_t {
    NeedMore,    // can still become a name carrier: wait for more bytes
    Complete,    // the carrier is complete up to its name (or complete without one)
    RuledOut,    // cannot be a name carrier: decide on what there is
    Unreadable,  // began as a name carrier whose name cannot be read: never decide by address
};

struct FirstPayload {
    FirstPayloadState state = FirstPayloadState::NeedMore;
    // The bytes to classify: `rebuilt` when it is not empty (a ClientHello
    // spread over several TLS records, put back into one), else the first
    // `length` bytes when it is set, else all that was gathered.
    std::size_t length = 0;
    std::vector<std::uint8_t> rebuilt;
    // The name of the bytes to classify, where telling Complete from
    // Unreadable took reading it (an HTTP head, DNS messages over TCP).
    std::optional<NameReading> reading;

    // What the classifier reads, given the bytes this result was made from.
    Bytes classify_bytes(Bytes gathered) const;
};

// `gathered`: the connection's payload from its first byte on, in order.
// Once the state is other than NeedMore, more bytes do not change it.
FirstPayload check_first_payload(Bytes gathered, std::uint16_t port);

}  // namespace korvane::protocol
