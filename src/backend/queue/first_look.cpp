#include "backend/queue/first_look.hpp"

#include "backend/mod/ip_convert.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::nfqueue");
    return l;
}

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
    if (view.tcp_flags & kSyn) r.syn_end = view.tcp_seq + static_cast<std::uint32_t>(view.payload.size()) + 1;
    return r;
}

bool is_link_local_icmpv6(std::span<const uint8_t> p) {
    if (p.size() < 48 || (p[0] >> 4) != 6) return false;
    if (p[6] == 58) return true;
    return p[6] == 0 && p[40] == 58;  // behind a hop-by-hop header (MLD reports)
}

const ParseTexts kNfqueueParseTexts{
    .empty = {.allowing = nullptr, .denying = nullptr},
    .unknown_version = {.allowing = "Unknown IP version {}, skipping",
                        .denying = "Unknown IP version {}, skipping",
                        .warns = false},
    .ip = {.allowing = "Failed to parse {} packet, allowing (parse_error_policy=allow)",
           .denying = "Failed to parse {} packet, denying (parse_error_policy=deny)"},
    .transport = {.allowing = "Failed to parse {} packet, allowing (parse_error_policy=allow)",
                  .denying = "Failed to parse {} packet, denying (parse_error_policy=deny)"},
    .in_ipv6 = {.allowing = "Failed to parse {} packet, allowing", .denying = "Failed to parse {} packet, denying"},
};

// Fail-closed wording; the allowing lines serve only a configuration that
// lets unparsed packets pass.
const ParseTexts kEbpfParseTexts{
    .empty = {.allowing = nullptr, .denying = "Empty packet from NFQUEUE, denying (fail-closed)"},
    .unknown_version = {.allowing = "Unknown IP version {}, skipping",
                        .denying = "Unknown IP version {} from NFQUEUE, denying (fail-closed)"},
    .ip = {.allowing = "Failed to parse {} packet, allowing (parse_error_policy=allow)",
           .denying = "Failed to parse {} packet from NFQUEUE, denying (fail-closed)"},
    .transport = {.allowing = "Failed to parse {} packet, allowing (parse_error_policy=allow)",
                  .denying = "Failed to parse {} packet from NFQUEUE, denying"},
    .in_ipv6 = {.allowing = "Failed to parse {} packet, allowing", .denying = "Failed to parse {} from NFQUEUE, denying"},
};

std::optional<bool> probe_cache(ConnectionCache& cache, const protocol::IpAddr& dst, uint16_t port, bool is_tcp,
                                const protocol::NameReading& name, spdlog::logger& log) {
    std::optional<std::string_view> named;
    switch (name.kind) {
        case protocol::NameKind::Refused: return std::nullopt;
        case protocol::NameKind::None: break;
        case protocol::NameKind::Named: named = name.name; break;
    }
    auto hit = cache.lookup_cached_verdict(ConnectionKeyView(port, dst, is_tcp, named));
    if (hit) log.debug("Cache hit for {}:{} -> {}", dst, port, *hit ? "allow" : "deny");
    return hit;
}

namespace {

template <class... Args>
void log_line(spdlog::logger& log, const ParseTexts::Line& line, bool allowing, Args&&... args) {
    const char* text = allowing ? line.allowing : line.denying;
    if (!text) return;
    const auto level = allowing || !line.warns ? spdlog::level::debug : spdlog::level::warn;
    log.log(level, fmt::runtime(text), std::forward<Args>(args)...);
}

PacketVerdict connection_verdict(const PacketView& view, bool allowed) {
    PacketVerdict v = decided_verdict(allowed, view.dst_port);
    if (!allowed) v.tcp_reject = tcp_reject_for(view, std::nullopt, false);
    return v;
}

// Reads the name of a complete first payload (or datagram) once, and asks
// the cache when there is one: a hit is the verdict, a miss the look.
std::variant<PacketVerdict, FirstLook> look_at(const PacketView& view, FirstLook look, const QuickPath& path,
                                               spdlog::logger& log) {
    look.name = protocol::read_connection_name(*look.first, look.bytes, view.dst_port, view.is_tcp());
    if (!path.cache || view.dst_port == 53) return look;
    look.cache_probed = true;
    auto hit = probe_cache(*path.cache, view.dst, view.dst_port, view.is_tcp(), look.name->reading, log);
    if (!hit) return look;
    PacketVerdict v = decided_verdict(*hit, view.dst_port);
    if (!*hit && view.is_tcp()) v.tcp_reject = tcp_reject_for(view, std::nullopt, false);
    return v;
}

// A segment the receiver would not take is dropped unread (its sender
// retransmits); a connection whose recorded opening is gone is reset, since
// where its stream begins is no longer known.
// `opening`: the segment must begin the stream; else (a connection whose
// first payload is pending) the run loop places it.
std::optional<PacketVerdict> refuse_unreadable(std::span<const uint8_t> packet, const PacketView& view,
                                               const std::optional<SynRecord>& syn, bool opening,
                                               const QueuedMeta& meta, spdlog::logger& log) {
    if (!syn) {
        if (!meta.syn_seen) return std::nullopt;
        log.info("DENY: connection to {}:{} reset, its opening was not recorded", view.dst, view.dst_port);
        return connection_verdict(view, false);
    }
    std::string_view why;
    if (opening) {
        const StreamOffer offer = offer_segment(packet, view, *syn, syn->seq + 1, meta.checksum_pending);
        if (offer.take && offer.skip == 0) return std::nullopt;
        why = offer.take ? std::string_view("it does not begin the stream") : offer.why;
    } else {
        const SegmentFault fault = check_segment(packet, view, *syn, meta.checksum_pending);
        if (fault == SegmentFault::None) return std::nullopt;
        why = segment_fault_text(fault);
    }
    log.debug("Segment to {}:{} dropped before its connection's verdict: {}", view.dst, view.dst_port, why);
    return PacketVerdict{};
}

// A TCP data segment: the connection's own verdict, the cached verdict of a
// new connection whose first payload is complete in this segment, or the look.
std::variant<PacketVerdict, FirstLook> decide_tcp_data(std::span<const uint8_t> packet, const PacketView& view,
                                                       const QuickPath& path, ConnectionTable* connections,
                                                       const QueuedMeta& meta, spdlog::logger& log) {
    const TcpConnection conn = tcp_connection_of(view);
    if (connections) {
        if (auto e = connections->find(conn)) {
            if (e->state == ConnectionTable::State::Pending) {
                FirstLook later;
                later.pending_from = e->first_seq;
                later.syn = opening_of(packet, view, path);
                if (auto refused = refuse_unreadable(packet, view, later.syn, false, meta, log)) return *refused;
                return later;
            }
            return connection_verdict(view, e->state == ConnectionTable::State::Allowed);
        }
    }
    FirstLook look;
    // Only bytes the receiver will take are read: from where the SYN said
    // the stream begins, in segments it accepts.
    look.syn = opening_of(packet, view, path);
    if (auto refused = refuse_unreadable(packet, view, look.syn, true, meta, log)) return *refused;
    look.first = protocol::check_first_payload(view.payload, view.dst_port);
    std::variant<PacketVerdict, FirstLook> out;
    if (look.ready()) {
        look.bytes = look.first->classify_bytes(view.payload);
        out = look_at(view, std::move(look), path, log);
    } else {
        out = std::move(look);
    }
    if (connections) {
        using State = ConnectionTable::State;
        const auto* v = std::get_if<PacketVerdict>(&out);
        connections->set(conn, {v ? (v->allowed ? State::Allowed : State::Denied) : State::Pending, data_seq(view)});
    }
    return out;
}

}  // namespace

std::optional<SynRecord> opening_of(std::span<const uint8_t> packet, const PacketView& view, const QuickPath& path) {
    constexpr std::uint8_t kSyn = 0x02;
    if (view.tcp_flags & kSyn) return read_syn(packet, view);
    const TcpConnection conn = tcp_connection_of(view);
    if (path.kernel_syns)
        if (auto r = path.kernel_syns->find(conn)) return r;
    if (path.queued_syns) return path.queued_syns->find(conn);
    return std::nullopt;
}

std::variant<PacketVerdict, FirstLook> look_first(std::span<const uint8_t> packet, const PacketView& view,
                                                  const QuickPath& path, ConnectionTable* connections,
                                                  const QueuedMeta& meta) {
    spdlog::logger& log = path.log ? *path.log : *logger();
    const ParseTexts& texts = *path.texts;
    const Policy parse_error_policy = path.parse_error_policy;
    const bool allow_errors = parse_error_policy == Policy::Allow;
    switch (view.kind) {
        case PacketKind::LocalV6:
            // Dropping these would stop neighbour discovery, and with it
            // every IPv6 connection of the host.
            if (is_link_local_icmpv6(packet)) return PacketVerdict{0, true, {}, {}};
            return policy_verdict(parse_error_policy);
        case PacketKind::Empty:
            log_line(log, texts.empty, allow_errors);
            return policy_verdict(parse_error_policy);
        case PacketKind::OtherProtocol:
            return policy_verdict(parse_error_policy);
        case PacketKind::UnknownVersion:
            log_line(log, texts.unknown_version, allow_errors, view.version);
            return policy_verdict(parse_error_policy);
        case PacketKind::Malformed: {
            const auto what = parse_failure_name(view.failure);
            switch (view.failure) {
                case ParseFailure::Ipv4:
                case ParseFailure::Ipv6: log_line(log, texts.ip, allow_errors, what); break;
                case ParseFailure::Tcp:
                case ParseFailure::Udp: log_line(log, texts.transport, allow_errors, what); break;
                case ParseFailure::TcpInIpv6:
                case ParseFailure::UdpInIpv6: log_line(log, texts.in_ipv6, allow_errors, what); break;
            }
            return policy_verdict(parse_error_policy);
        }
        case PacketKind::Ipv4Mapped:
            log.debug("IPv4-mapped IPv6 address {}, treating as IPv4", view.dst);
            break;
        case PacketKind::Tcp: {
            // A SYN (with data too, TCP Fast Open) begins a new connection,
            // which must not inherit what an earlier one on its ports left.
            constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
            if ((view.tcp_flags & (kSyn | kAck)) == kSyn) {
                if (connections) connections->erase(tcp_connection_of(view));
                // Where SYNs cross the queue, the queue records them itself.
                if (path.queued_syns)
                    if (auto r = read_syn(packet, view)) path.queued_syns->note(tcp_connection_of(view), *r);
            }
            // Where FIN and RST reach the queue, the connection's decided
            // entry ends with them: nothing this side sends later is new data.
            const bool ends = connections && (view.tcp_flags & (kFin | kRst));
            // Handshake, acknowledgements, FIN and RST pass: a connection is
            // decided on its first payload.
            if (view.payload.empty()) {
                if (ends) connections->end(tcp_connection_of(view));
                return PacketVerdict{0, true, {}, {}};
            }
            auto v = decide_tcp_data(packet, view, path, connections, meta, log);
            if (ends && std::holds_alternative<PacketVerdict>(v)) connections->end(tcp_connection_of(view));
            return v;
        }
        case PacketKind::Udp:
        case PacketKind::Icmp:
        case PacketKind::Icmpv6:
            break;
    }
    // A datagram is its own first payload.
    FirstLook look;
    look.first = protocol::FirstPayload{protocol::FirstPayloadState::Complete, 0, {}, {}};
    look.bytes = view.payload;
    return look_at(view, std::move(look), path, log);
}

}  // namespace korvane::backend
