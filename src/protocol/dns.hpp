#pragma once
// The query name of a DNS request.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/host_name.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

// The first question's name as it sits in the message: the length-prefixed
// labels from offset 12 through the zero byte that ends them.
// Turning it into dotted text is left to the caller so that probing allocates
// nothing.
struct DnsNameView {
    Bytes wire;

    std::size_t text_size() const { return wire.size() < 2 ? 0 : wire.size() - 2; }
    void append_to(std::string& out) const;
    std::string to_string() const;
};

// Validates the message and locates the first question's name: a query (QR
// clear) with at least one question, labels shorter than 64 bytes (so
// compression pointers are not followed), each lying wholly inside the
// payload, valid UTF-8, and a terminating zero byte inside the payload.
// over_tcp: the message is preceded by its two-byte length.
std::optional<DnsNameView> find_dns_query_name(Bytes payload, bool over_tcp = false);

// The labels joined with "."; case and content kept.
std::optional<std::string> parse_dns_query_name(Bytes payload, bool over_tcp = false);

// Every question of a query, read as a server reads the message. Over TCP
// the payload is one or more whole messages, each after its two-byte
// length, and every question of each counts. None for a response (and for
// queries only for the root); refused when a message has no question, a
// question or record is cut short or uses a compression pointer where none
// can stand, bytes follow the counted records, or a name holds a byte no
// host name carries (a dot inside a label among them).
NameReading read_dns_names(Bytes payload, bool over_tcp = false);

// Over TCP: the length of the whole messages at the start of `stream`, and
// whether a message follows that is not whole yet.
struct DnsStreamSplit {
    std::size_t whole = 0;
    bool partial = false;
};
DnsStreamSplit split_dns_stream(Bytes stream);

}  // namespace korvane::protocol
