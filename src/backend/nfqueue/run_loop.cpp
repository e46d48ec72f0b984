/*
 * Decides, on a strand, the packets that decide_without_rules leaves to the rules. on_packet
 * groups packets into flows keyed by addresses, ports and protocol. The first packet of a flow
 * starts a decision. A TCP first payload split over segments is first gathered by on_first_payload
 * and append_segment, under a byte limit and a timer. DNS queries may first be checked for
 * redirection. Decisions run as coroutines off the strand and post back to finish or
 * answer_denied_query. These find the flow by key and id, answer every held packet through the
 * verdict queue, and update the cache and the connection table.
 */
#include "backend/nfqueue/run_loop.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/nfqueue/quick_verdict.hpp"
#include "protocol/classify.hpp"
#include "protocol/dns.hpp"
#include "protocol/first_payload.hpp"
#include "protocol/text.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::nfqueue");
    return l;
}

// IP protocol numbers; other kinds, Ipv4Mapped among them, share 0.
uint8_t proto_of(const PacketView& v) {
    switch (v.kind) {
        case PacketKind::Tcp: return 6;
        case PacketKind::Udp: return 17;
        case PacketKind::Icmp: return 1;
        case PacketKind::Icmpv6: return 58;
        default: return 0;
    }
}

}  // namespace

size_t RunLoop::FlowKeyHash::operator()(const FlowKey& k) const {
    // FNV-1a over the address bytes, then over one word packing ports and protocol. For example,
    // src_port 40000, dst_port 53 and proto 17 give (40000 << 32) | (53 << 16) | 17. unique is
    // mixed in last by a multiply, so unique 0 hashes as the plain five-tuple.
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    };
    mix(k.src.data(), k.src.size());
    mix(k.dst.data(), k.dst.size());
    const uint64_t rest = uint64_t(k.src_port) << 32 | uint64_t(k.dst_port) << 16 | k.proto;
    mix(reinterpret_cast<const uint8_t*>(&rest), sizeof rest);
    return static_cast<size_t>(h ^ (k.unique * 0x9E3779B97F4A7C15ULL));
}

RunLoop::RunLoop(Strand strand, RunLoopSettings settings, std::shared_ptr<DecisionClient> client,
                 std::shared_ptr<ConnectionCache> cache, std::shared_ptr<VerdictQueue<PacketVerdict>> verdicts,
                 std::shared_ptr<ConnectionTable> connections)
    : strand_(std::move(strand)),
      settings_(std::move(settings)),
      client_(std::move(client)),
      cache_(std::move(cache)),
      verdicts_(std::move(verdicts)),
      connections_(connections ? std::move(connections) : std::make_shared<ConnectionTable>()) {}

void RunLoop::send(uint64_t seq, PacketVerdict v) {
    v.seq = seq;
    (void)verdicts_->send(std::move(v));  // fails only once the thread has gone
}

// Refuses without change at the packet count or byte cap. With max_held_bytes 1000 and 900 bytes
// held, a 200-byte packet is refused and a 100-byte one is taken.
bool RunLoop::hold(Flow& flow, uint64_t seq, size_t bytes) {
    if (flow.held.size() >= settings_.max_held_packets || flow.held_bytes + bytes > settings_.max_held_bytes)
        return false;
    flow.held.push_back(seq);
    flow.held_bytes += bytes;
    return true;
}

void RunLoop::on_packet(QueuedPacket pkt) {
    const PacketView view = parse_packet(pkt.payload);
    if (auto v = decide_without_rules(pkt.payload, view, cache_.get(), connections_.get(),
                                      settings_.parse_error_policy)) {
        send(pkt.seq, std::move(*v));
        return;
    }

    FlowKey key{view.src, view.dst, view.src_port, view.dst_port, proto_of(view), 0};
    const bool dns = view.dst_port == 53;
    // Queries are never grouped: a resolver sends A and AAAA from one socket,
    // and each needs its own answer.
    if (dns && view.kind == PacketKind::Udp) key.unique = pkt.seq;

    // A later packet of an undecided flow is only held until finish answers it. Past the hold
    // limits, it is answered at once with a default verdict.
    if (auto it = flows_.find(key); it != flows_.end()) {
        Flow& f = it->second;
        if (!hold(f, pkt.seq, pkt.payload.size())) {
            logger()->debug("Too many packets held for a connection to {}:{}, dropping one", view.dst,
                            view.dst_port);
            send(pkt.seq, PacketVerdict{});
            return;
        }
        if (view.is_tcp()) {
            // The numbers follow the latest segment, because finish puts the reject on the last
            // held packet.
            f.numbers = tcp_reject_for(view, std::nullopt, false);
            if (f.gathering) append_segment(key, f, view);
        }
        return;
    }
    if (flows_.size() >= settings_.max_flows_in_progress) {
        logger()->debug("Too many connections waiting for a decision, dropping a packet to {}", view.dst);
        send(pkt.seq, PacketVerdict{});
        return;
    }
    if (view.is_tcp()) {
        // Only the segment that begins the payload can begin its gathering;
        // the sender retransmits it.
        auto e = connections_->find(tcp_connection_of(view));
        // A Pending entry with another first_seq means this segment does not begin the payload
        // that decide_tcp_data recorded. It is answered at once, and the sender's retransmission
        // of the first segment starts the flow.
        if (e && e->state == ConnectionTable::State::Pending && e->first_seq != view.tcp_seq) {
            send(pkt.seq, PacketVerdict{});
            return;
        }
    }

    Flow fresh;
    // Ids come from a counter. A callback that outlives its flow then finds either no flow or a
    // later flow with another id under the same key, and does nothing.
    fresh.id = next_flow_id_++;
    fresh.held.push_back(pkt.seq);
    fresh.held_bytes = pkt.payload.size();
    fresh.numbers = tcp_reject_for(view, std::nullopt, false);
    fresh.dst = view.dst;
    fresh.dst_port = view.dst_port;
    fresh.is_tcp = view.is_tcp();
    if (fresh.is_tcp) fresh.conn = tcp_connection_of(view);
    Flow& flow = flows_.emplace(key, std::move(fresh)).first->second;

    if (dns && view.kind == PacketKind::Udp) {
        if (settings_.dns_redirect) {
            if (auto name = protocol::parse_dns_query_name(view.payload)) {
                start_dns_redirect_check(key, flow, std::move(*name),
                                         std::vector<uint8_t>(view.payload.begin(), view.payload.end()));
                return;
            }
        }
        start_decision(key, flow, view.payload);
        return;
    }
    if (view.is_tcp()) {
        // next_seq is just past the bytes seen, where append_segment expects in-order data.
        flow.next_seq = view.tcp_seq + static_cast<uint32_t>(view.payload.size());
        on_first_payload(key, flow, view.payload);
        return;
    }
    start_decision(key, flow, view.payload);
}

void RunLoop::on_first_payload(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload) {
    using protocol::FirstPayloadState;
    const auto first = protocol::check_first_payload(payload, flow.dst_port);
    switch (first.state) {
        case FirstPayloadState::Complete:
        case FirstPayloadState::RuledOut: {
            const auto bytes = first.classify_bytes(payload);
            if (!flow.gathering) {
                start_decision(key, flow, bytes);
                return;
            }
            flow.gathering = false;
            // The reassembly slot is released here, so finish will not release it again.
            --reassembling_;
            // `payload` may be the flow's own buffer, released here.
            std::vector<uint8_t> whole(bytes.begin(), bytes.end());
            flow.buffer.clear();
            flow.buffer.shrink_to_fit();
            start_decision(key, flow, whole);
            return;
        }
        case FirstPayloadState::Unreadable:
            reset_unnamed(key, flow, "its name cannot be read");
            return;
        case FirstPayloadState::NeedMore:
            break;
    }
    // Also checked before gathering starts, so a single segment at or past the limit that still
    // needs more is reset at once.
    if (payload.size() >= settings_.tls_reassembly_limit) {
        reset_unnamed(key, flow, "its name is not complete within the byte limit");
        return;
    }
    if (!flow.gathering) {
        if (reassembling_ >= settings_.max_reassemblies) {
            reset_unnamed(key, flow, "too many connections are waiting for their names");
            return;
        }
        flow.gathering = true;
        ++reassembling_;
        flow.buffer.assign(payload.begin(), payload.end());
        arm_reassembly_timer(key, flow.id);
    }
}

void RunLoop::append_segment(const FlowKey& key, Flow& flow, const PacketView& view) {
    // In-order data extends the payload, a retransmission that reaches past
    // it adds its new bytes; segments after a gap are only held.
    const auto len = static_cast<uint32_t>(view.payload.size());
    // The difference is taken unsigned and read as signed, so it holds across sequence wraparound.
    // With next_seq 1500: seq 1000 with 700 bytes gives behind 500 and 200 new bytes; seq 1000
    // with 500 bytes is a pure retransmission; seq 1600 is past a gap (behind -100).
    const auto behind = static_cast<int32_t>(flow.next_seq - view.tcp_seq);  // bytes already gathered
    if (len == 0 || behind < 0 || static_cast<uint32_t>(behind) >= len) return;
    // room caps the buffer at tls_reassembly_limit, but next_seq still advances past all new
    // bytes. A buffer filled to the limit is reset by on_first_payload unless its payload is
    // already complete.
    const size_t room = settings_.tls_reassembly_limit - std::min(settings_.tls_reassembly_limit, flow.buffer.size());
    const auto fresh = view.payload.subspan(static_cast<uint32_t>(behind));
    const size_t take = std::min(room, fresh.size());
    flow.buffer.insert(flow.buffer.end(), fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(take));
    flow.next_seq += static_cast<uint32_t>(fresh.size());
    on_first_payload(key, flow, flow.buffer);
}

void RunLoop::arm_reassembly_timer(const FlowKey& key, uint64_t id) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, settings_.tls_reassembly_timeout);
    // The handler holds both the timer and the RunLoop alive. The error code is ignored: the
    // flow's presence, its id and its gathering flag decide whether a reset is due.
    timer->async_wait([self = shared_from_this(), key, id, timer](const boost::system::error_code&) {
        auto it = self->flows_.find(key);
        if (it == self->flows_.end() || it->second.id != id || !it->second.gathering) return;
        self->reset_unnamed(key, it->second, "its name did not arrive in time");
    });
}

void RunLoop::reset_unnamed(const FlowKey& key, Flow& flow, const char* why) {
    logger()->info("DENY: connection to {}:{} reset, {}", flow.dst, flow.dst_port, why);
    // Clearing the flag keeps finish from decrementing reassembling_ a second time.
    if (flow.gathering) {
        flow.gathering = false;
        --reassembling_;
    }
    // No store key, so nothing is cached. The connection is recorded Denied, and a TCP flow's last
    // held segment carries the reset.
    finish(key, flow.id, false, std::nullopt, false, std::nullopt);
}

void RunLoop::start_decision(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload) {
    protocol::ConnectionInfo info =
        protocol::classify_connection(payload, flow.dst, flow.dst_port, flow.is_tcp);
    const bool is_http = info.protocol == "http";
    std::optional<ConnectionKey> store_as;
    // The cache is used only when the unnamed destination is cacheable; the key then carries the
    // classified domain.
    if (cache_ && ConnectionCache::cacheable(ConnectionKey{flow.dst_port, flow.dst, flow.is_tcp, std::nullopt})) {
        store_as = ConnectionKey{flow.dst_port, flow.dst, flow.is_tcp, info.domain};
        if (auto hit = cache_->lookup_cached_verdict(*store_as)) {
            logger()->debug("Cache hit for {}:{} -> {}", flow.dst, flow.dst_port, *hit ? "allow" : "deny");
            finish(key, flow.id, *hit, std::nullopt, false, std::nullopt);
            return;
        }
    }
    // The coroutine runs on the strand's inner executor, so it is not serialised with flow
    // handling; flows_ is touched only in the handler posted back to the strand. Any exception
    // becomes a denial without message.
    asio::co_spawn(
        strand_.get_inner_executor(),
        [self = shared_from_this(), key, id = flow.id, info = std::move(info), is_http,
         store_as = std::move(store_as)]() mutable -> asio::awaitable<void> {
            Decision d;
            try {
                d = co_await decide_connection(info, *self->client_, self->settings_.fallback_policy);
            } catch (const std::exception& e) {
                logger()->error("Decision failed: {}", e.what());
                d = Decision{false, std::nullopt};
            }
            asio::post(self->strand_, [self, key, id, d = std::move(d), is_http, store_as = std::move(store_as)]() mutable {
                self->finish(key, id, d.allowed, std::move(d.rejection_message), is_http, std::move(store_as));
            });
        },
        asio::detached);
}

void RunLoop::start_dns_redirect_check(const FlowKey& key, Flow& flow, std::string name,
                                       std::vector<uint8_t> query) {
    // One task for the redirect check and, when it lets the name pass, the
    // decision: a query is answered with as few hops between threads as possible.
    asio::co_spawn(
        strand_.get_inner_executor(),
        [self = shared_from_this(), key, id = flow.id, dst = flow.dst, port = flow.dst_port, name = std::move(name),
         query = std::move(query)]() mutable -> asio::awaitable<void> {
            bool denied = false;
            std::optional<Decision> decision;
            try {
                // A redirect replaces the decision. A failure in either await becomes a plain
                // denial, not a redirect.
                denied = co_await self->client_->check_dns_redirect(name);
                if (!denied) {
                    auto info = protocol::classify_connection(query, dst, port, false);
                    decision = co_await decide_connection(info, *self->client_, self->settings_.fallback_policy);
                }
            } catch (const std::exception& e) {
                logger()->error("DNS decision failed: {}", e.what());
                decision = Decision{false, std::nullopt};
            }
            if (decision) {
                asio::post(self->strand_, [self, key, id, d = std::move(*decision)]() mutable {
                    self->finish(key, id, d.allowed, std::move(d.rejection_message), false, std::nullopt);
                });
                co_return;
            }
            asio::post(self->strand_, [self, key, id, name = std::move(name), query = std::move(query)]() mutable {
                self->answer_denied_query(key, id, name, std::move(query));
            });
        },
        asio::detached);
}

void RunLoop::answer_denied_query(const FlowKey& key, uint64_t id, const std::string& name,
                                  std::vector<uint8_t> query) {
    auto it = flows_.find(key);
    // The flow may have been finished or replaced while the check ran.
    if (it == flows_.end() || it->second.id != id) return;
    Flow& flow = it->second;
    logger()->info("DNS redirect: {} \u2192 {} (denied)", protocol::Escaped{name},
                   settings_.dns_redirect->to_string());
    DnsRedirectInfo info;
    info.query = std::move(query);
    info.query_name = name;
    info.redirect_ip = *settings_.dns_redirect;
    info.dns_ttl = settings_.dns_ttl;
    info.dst_port = flow.numbers.dst_port;
    info.src_port = flow.numbers.src_port;
    info.dst_addr = flow.numbers.dst_addr;
    info.src_addr = flow.numbers.src_addr;
    // The flow is erased before sending. Only the first held packet carries the DNS answer, and
    // nothing is cached or recorded in the connection table.
    std::vector<uint64_t> held = std::move(flow.held);
    flows_.erase(it);
    for (size_t i = 0; i < held.size(); ++i) {
        PacketVerdict v;
        if (i == 0) v.dns_redirect = info;
        send(held[i], std::move(v));
    }
}

void RunLoop::finish(const FlowKey& key, uint64_t id, bool allowed, std::optional<std::string> message,
                     bool is_http, std::optional<ConnectionKey> store_as) {
    auto it = flows_.find(key);
    if (it == flows_.end() || it->second.id != id) return;
    Flow flow = std::move(it->second);
    flows_.erase(it);
    if (flow.gathering) --reassembling_;
    // A name denied is decided again for every new connection: another
    // name, or the same one after a rule change, may be allowed.
    if (store_as && cache_ && (allowed || !store_as->name)) cache_->store_cached_verdict(*store_as, allowed);
    if (flow.conn) {
        using State = ConnectionTable::State;
        // Only a Pending entry's first_seq is read, in on_packet, so 0 serves here.
        connections_->set(*flow.conn, {allowed ? State::Allowed : State::Denied, 0});
    }
    for (size_t i = 0; i < flow.held.size(); ++i) {
        PacketVerdict v = decided_verdict(allowed, flow.dst_port);
        // One answer per connection, carried by its latest segment.
        if (!allowed && flow.is_tcp && i + 1 == flow.held.size()) {
            v.tcp_reject = flow.numbers;
            v.tcp_reject->rejection_message = message;
            v.tcp_reject->is_http = is_http;
        }
        send(flow.held[i], std::move(v));
    }
}

}  // namespace korvane::backend
