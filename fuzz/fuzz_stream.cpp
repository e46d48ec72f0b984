// A first payload cut into segments delivered in any order, with decoys a
// receiver drops mixed in (a wrong checksum, a lower TTL, options or
// timestamps unlike the SYN's, no ACK, a RST, data before the stream): read
// as the queue reads it — only segments the receiver takes, in order, the
// others dropped and (for the real ones) sent again — it gives the same
// state and name (or refusal) as the whole payload read at once, and no
// decoy is ever read.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "backend/queue/stream_start.hpp"
#include "fuzz_check.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"
#include "support/tcp_segment.hpp"

using namespace korvane;
using backend::PacketView;
using protocol::FirstPayloadState;
using test::TcpSegmentShape;

namespace {

struct Rng {
    std::uint32_t s;
    std::uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

enum class Decoy { Checksum, Ttl, Md5, OldTimestamp, NoAck, Reset, BeforeStream, IpOptions };
constexpr int kDecoyKinds = 8;

struct Segment {
    std::vector<std::uint8_t> packet;
    bool real = false;
};

struct Outcome {
    FirstPayloadState state = FirstPayloadState::NeedMore;
    std::optional<protocol::ConnectionName> name;
};

Outcome read_whole(protocol::Bytes bytes, std::uint16_t port) {
    Outcome o;
    const auto first = protocol::check_first_payload(bytes, port);
    o.state = first.state;
    if (first.state == FirstPayloadState::Complete || first.state == FirstPayloadState::RuledOut)
        o.name = protocol::read_connection_name(first.classify_bytes(bytes), port, true);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    static constexpr std::uint16_t kPorts[] = {443, 80};
    const bool v6 = data[0] & 1;
    const std::uint16_t port = kPorts[(data[0] >> 1) & 1];
    Rng rng{std::uint32_t(data[1]) << 24 | std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 8 | data[4]};
    const std::uint32_t isn = rng.next() * 2654435761u;
    const std::uint32_t tsval = rng.next();
    constexpr std::uint8_t kTtl = 64;
    const int decoys = data[5] % 8;
    const protocol::Bytes payload(data + 6, size - 6);

    backend::SynRecord syn;
    syn.seq = isn;
    syn.ttl = kTtl;
    syn.ip_header_len = v6 ? 40 : 20;
    syn.timestamps = true;
    syn.tsval = tsval;

    // The real segments, in random cuts, each with a later timestamp.
    std::deque<Segment> wire;
    std::size_t at = 0;
    while (at < payload.size()) {
        const std::size_t len = std::min<std::size_t>(payload.size() - at, 1 + rng.next() % 96);
        Segment s;
        s.real = true;
        TcpSegmentShape shape{.v6 = v6, .dst_port = port, .seq = isn + 1 + std::uint32_t(at), .ttl = kTtl};
        shape.options = test::timestamps_option(tsval + 1 + std::uint32_t(at));
        s.packet = test::tcp_segment(shape, payload.subspan(at, len));
        wire.push_back(std::move(s));
        at += len;
    }
    // Any order: the sender's segments arrive shuffled.
    for (std::size_t i = wire.size(); i > 1; --i) std::swap(wire[i - 1], wire[rng.next() % i]);
    // Decoys, each at a place in the stream with other bytes.
    for (int d = 0; d < decoys; ++d) {
        const auto kind = static_cast<Decoy>(rng.next() % kDecoyKinds);
        std::vector<std::uint8_t> fake(1 + rng.next() % 64);
        for (auto& b : fake) b = std::uint8_t(rng.next());
        TcpSegmentShape shape{.v6 = v6, .dst_port = port, .ttl = kTtl};
        shape.seq = isn + 1 + (payload.empty() ? 0 : rng.next() % payload.size());
        shape.options = test::timestamps_option(tsval + 1);
        switch (kind) {
            case Decoy::Checksum: shape.good_checksum = false; break;
            case Decoy::Ttl: shape.ttl = std::uint8_t(kTtl - 1 - rng.next() % 63); break;
            case Decoy::Md5: {
                const auto md5 = test::md5_option();
                shape.options.insert(shape.options.end(), md5.begin(), md5.end());
                break;
            }
            case Decoy::OldTimestamp: shape.options = test::timestamps_option(tsval - 1 - rng.next() % 1000); break;
            case Decoy::NoAck: shape.flags = 0x08; break;
            case Decoy::Reset: shape.flags = 0x14; break;
            case Decoy::BeforeStream: shape.seq = isn - rng.next() % 64; break;
            case Decoy::IpOptions:
                // IPv6 has none to add: a wrong checksum instead.
                shape.ip_options = !v6;
                shape.good_checksum = !v6;
                break;
        }
        Segment s;
        s.packet = test::tcp_segment(shape, fake);
        wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(rng.next() % (wire.size() + 1)), std::move(s));
    }

    const Outcome whole = read_whole(payload, port);

    // The queue's reading: in order from the stream's first byte.
    std::vector<std::uint8_t> buffer;
    std::uint32_t next = isn + 1;
    Outcome read;
    bool done = false;
    std::size_t rounds = 0;
    const std::size_t bound = 4 * (wire.size() + 1) * (wire.size() + 1);
    while (!wire.empty() && !done && rounds++ < bound) {
        Segment s = std::move(wire.front());
        wire.pop_front();
        const PacketView view = backend::parse_packet(s.packet);
        require(view.is_tcp());
        const auto offer = backend::offer_segment(s.packet, view, syn, next, false);
        if (!s.real) {
            require(!offer.take);
            continue;
        }
        if (!offer.take) {
            wire.push_back(std::move(s));  // the sender retransmits it
            continue;
        }
        if (offer.skip >= view.payload.size()) continue;
        const auto fresh = view.payload.subspan(offer.skip);
        buffer.insert(buffer.end(), fresh.begin(), fresh.end());
        next += std::uint32_t(fresh.size());
        read = read_whole(buffer, port);
        done = read.state != FirstPayloadState::NeedMore;
    }
    if (whole.state == FirstPayloadState::NeedMore) {
        require(read.state == FirstPayloadState::NeedMore);
        return 0;
    }
    require(read.state == whole.state);
    require(read.name.has_value() == whole.name.has_value());
    if (!read.name) return 0;
    require(read.name->reading == whole.name->reading);
    // What rules a payload out is decided on what has arrived, as a single
    // segment always was: only a complete payload's service must agree.
    if (read.state == FirstPayloadState::Complete) require(read.name->service == whole.name->service);
    return 0;
}
