/*
 * Decides packets without the rules, for both the queue thread and the run loop.
 * decide_without_rules sorts a parsed packet by kind: unparsed kinds get the parse-error policy,
 * TCP segments without payload pass, and data goes to decide_tcp_data or, for datagrams, straight
 * to cache_hit. State lives in the caller's ConnectionCache and ConnectionTable. TCP data that
 * neither decides is marked Pending with its sequence number, which the run loop checks before
 * gathering a first payload. An empty result means the rules must decide.
 */
#include "backend/nfqueue/quick_verdict.hpp"

#include "backend/mod/ip_convert.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {

// Built once on the first call and shared by every later call.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::nfqueue");
    return l;
}

// Sets only `allowed`, true just for Policy::Allow; every other field keeps its default.
PacketVerdict policy_verdict(Policy p) {
    PacketVerdict v;
    v.allowed = p == Policy::Allow;
    return v;
}

}  // namespace

PacketVerdict decided_verdict(bool allowed, uint16_t dst_port) {
    PacketVerdict v;
    v.allowed = allowed;
    v.settles_connection = dst_port != 53;
    return v;
}

TcpRejectInfo tcp_reject_for(const PacketView& view, std::optional<std::string> message, bool is_http) {
    TcpRejectInfo r;
    r.rejection_message = std::move(message);
    r.tcp_seq = view.tcp_seq;
    r.tcp_ack = view.tcp_ack;
    r.src_port = view.src_port;
    r.dst_port = view.dst_port;
    r.src_addr = to_asio(view.src);
    r.dst_addr = to_asio(view.dst);
    r.is_http = is_http;
    constexpr std::uint8_t kSyn = 0x02;
    // A SYN takes one sequence number, so its end is sequence plus payload plus one: seq 1000 with
    // no payload gives 1001, and a Fast Open SYN carrying 20 bytes gives 1021.
    if (view.tcp_flags & kSyn) r.syn_end = view.tcp_seq + static_cast<std::uint32_t>(view.payload.size()) + 1;
    return r;
}

bool is_link_local_icmpv6(std::span<const uint8_t> p) {
    // Needs the 40-byte fixed IPv6 header plus 8 more bytes, and version nibble 6. Byte 6 is Next
    // Header, where 58 is ICMPv6. Only the protocol is read here; decide_without_rules calls this
    // only for LocalV6 packets.
    if (p.size() < 48 || (p[0] >> 4) != 6) return false;
    if (p[6] == 58) return true;
    return p[6] == 0 && p[40] == 58;  // behind a hop-by-hop header (MLD reports)
}

ConnectionKey cache_key_for(const PacketView& view, std::optional<std::string> name) {
    return ConnectionKey{view.dst_port, view.dst, view.is_tcp(), std::move(name)};
}

std::optional<ConnectionKey> cache_key_of_payload(const PacketView& view, std::span<const uint8_t> payload) {
    // Refused keeps the packet off the cache so that the rules answer it; None gives a key without
    // a name.
    auto name = protocol::read_connection_name(payload, view.dst_port, view.is_tcp()).reading;
    switch (name.kind) {
        case protocol::NameKind::Refused: return std::nullopt;
        case protocol::NameKind::None: return cache_key_for(view, std::nullopt);
        case protocol::NameKind::Named: break;
    }
    return cache_key_for(view, std::move(name.name));
}

namespace {

PacketVerdict connection_verdict(const PacketView& view, bool allowed) {
    PacketVerdict v = decided_verdict(allowed, view.dst_port);
    // The only caller is decide_tcp_data, so the view is always TCP and a denial always answers
    // with a reset.
    if (!allowed) v.tcp_reject = tcp_reject_for(view, std::nullopt, false);
    return v;
}

std::optional<PacketVerdict> cache_hit(ConnectionCache& cache, const PacketView& view,
                                       std::span<const uint8_t> payload) {
    auto key = cache_key_of_payload(view, payload);
    if (!key) return std::nullopt;
    auto hit = cache.lookup_cached_verdict(*key);
    if (!hit) return std::nullopt;
    logger()->debug("Cache hit for {}:{} -> {}", view.dst, view.dst_port, *hit ? "allow" : "deny");
    PacketVerdict v = decided_verdict(*hit, view.dst_port);
    // Only TCP denials get a reject; a denied datagram gets no answer.
    if (!*hit && view.is_tcp()) v.tcp_reject = tcp_reject_for(view, std::nullopt, false);
    return v;
}

// A TCP data segment: the connection's own verdict, or the cached verdict of
// a new connection whose first payload is complete in this segment.
std::optional<PacketVerdict> decide_tcp_data(const PacketView& view, ConnectionCache* cache,
                                             ConnectionTable* connections) {
    const TcpConnection conn = tcp_connection_of(view);
    if (connections) {
        // A known connection answers for itself. Pending means its first payload is already with
        // the rules, so later segments wait for that decision as well.
        if (auto e = connections->find(conn)) {
            if (e->state == ConnectionTable::State::Pending) return std::nullopt;
            return connection_verdict(view, e->state == ConnectionTable::State::Allowed);
        }
    }
    std::optional<PacketVerdict> v;
    // DNS is never looked up here. Only a Complete or RuledOut first payload is classified;
    // NeedMore or Unreadable leave v empty.
    if (cache && view.dst_port != 53) {
        auto first = protocol::check_first_payload(view.payload, view.dst_port);
        using protocol::FirstPayloadState;
        if (first.state == FirstPayloadState::Complete || first.state == FirstPayloadState::RuledOut)
            v = cache_hit(*cache, view, first.classify_bytes(view.payload));
    }
    if (connections) {
        using State = ConnectionTable::State;
        // An undecided payload is still recorded: Pending with this segment's sequence number
        // marks where the payload begins, and the run loop starts gathering only from that
        // segment.
        connections->set(conn, {v ? (v->allowed ? State::Allowed : State::Denied) : State::Pending, view.tcp_seq});
    }
    return v;
}

}  // namespace

std::optional<PacketVerdict> decide_without_rules(std::span<const uint8_t> packet, const PacketView& view,
                                                  ConnectionCache* cache, ConnectionTable* connections,
                                                  Policy parse_error_policy) {
    const bool allow_errors = parse_error_policy == Policy::Allow;
    switch (view.kind) {
        case PacketKind::LocalV6:
            // Dropping these would stop neighbour discovery, and with it
            // every IPv6 connection of the host.
            if (is_link_local_icmpv6(packet)) return PacketVerdict{0, true, {}, {}};
            return policy_verdict(parse_error_policy);
        case PacketKind::Empty:
        case PacketKind::OtherProtocol:
            return policy_verdict(parse_error_policy);
        case PacketKind::UnknownVersion:
            logger()->debug("Unknown IP version {}, skipping", view.version);
            return policy_verdict(parse_error_policy);
        case PacketKind::Malformed: {
            const bool in_v6 = view.failure == ParseFailure::TcpInIpv6 || view.failure == ParseFailure::UdpInIpv6;
            const auto what = parse_failure_name(view.failure);
            if (in_v6) {
                if (allow_errors)
                    logger()->debug("Failed to parse {} packet, allowing", what);
                else
                    logger()->warn("Failed to parse {} packet, denying", what);
            } else if (allow_errors) {
                logger()->debug("Failed to parse {} packet, allowing (parse_error_policy=allow)", what);
            } else {
                logger()->warn("Failed to parse {} packet, denying (parse_error_policy=deny)", what);
            }
            return policy_verdict(parse_error_policy);
        }
        case PacketKind::Ipv4Mapped:
            // Goes on to the cache lookup below, like a datagram, with its whole payload.
            logger()->debug("IPv4-mapped IPv6 address {}, treating as IPv4", view.dst);
            break;
        case PacketKind::Tcp: {
            // A SYN (with data too, TCP Fast Open) begins a new connection,
            // which must not inherit what an earlier one on its ports left.
            constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
            // Only a pure SYN clears the entry: flags 0x02 give 0x02, while a SYN-ACK, 0x12, keeps
            // it.
            if (connections && (view.tcp_flags & (kSyn | kAck)) == kSyn) connections->erase(tcp_connection_of(view));
            // Where FIN and RST reach the queue, the connection's decided
            // entry ends with them: nothing this side sends later is new data.
            const bool ends = connections && (view.tcp_flags & (kFin | kRst));
            // Handshake, acknowledgements, FIN and RST pass: a connection is
            // decided on its first payload.
            if (view.payload.empty()) {
                if (ends) connections->end(tcp_connection_of(view));
                return PacketVerdict{0, true, {}, {}};
            }
            auto v = decide_tcp_data(view, cache, connections);
            // An undecided FIN or RST segment keeps its Pending entry, which the run loop's
            // decision later overwrites.
            if (v && ends) connections->end(tcp_connection_of(view));
            return v;
        }
        case PacketKind::Udp:
        case PacketKind::Icmp:
        case PacketKind::Icmpv6:
            break;
    }
    // Port 53 always goes to the rules, since DNS is decided per query.
    if (!cache || view.dst_port == 53) return std::nullopt;
    // A datagram is its own first payload.
    return cache_hit(*cache, view, view.payload);
}

}  // namespace korvane::backend
