#include "backend/queue/run_loop.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/queue/first_look.hpp"
#include "protocol/classify.hpp"
#include "protocol/first_payload.hpp"
#include "protocol/text.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace asio = boost::asio;

namespace {


uint8_t proto_of(const PacketView& v) {
    switch (v.kind) {
        case PacketKind::Tcp: return 6;
        case PacketKind::Udp: return 17;
        case PacketKind::Icmp: return 1;
        case PacketKind::Icmpv6: return 58;
        default: return 0;
    }
}

// The name `i` of a named connection (the questions of a DNS message).
const std::string& name_at(const ConnectionInfo& info, size_t i) {
    return i == 0 ? *info.domain : info.more_names[i - 1];
}

// How far a connection's decision went. A DNS query under the redirect has
// each of its names checked first: one denied name answers the whole query.
struct Progress {
    bool redirect = false;      // the redirect check has not passed every name yet
    size_t redirect_from = 0;   // the first name it has not passed
    bool redirected = false;    // name `redirect_from` is denied: answered with the redirect
    DecisionStep step;          // the decision, once the redirect check passed
};

// Takes `p` as far as it goes without waiting: the queue thread defers
// script rules, the pool runs them. Neither makes an access request.
void advance(Progress& p, const ConnectionInfo& info, DecisionClient& client, Policy fallback, Scripts scripts) {
    if (p.redirect) {
        for (; p.redirect_from < 1 + info.more_names.size(); ++p.redirect_from) {
            const auto denied = client.check_dns_redirect(name_at(info, p.redirect_from), scripts);
            if (!denied) return;
            if (*denied) {
                p.redirected = true;
                return;
            }
        }
        p.redirect = false;
    }
    if (p.step.next == DecisionStep::Next::Scripts)
        p.step = decide_connection(info, client, fallback, scripts, p.step.name);
}

// What was left of a connection's decision, carried to its end on the pool
// and handed to the queue thread in `out`; a decision that fails denies.
asio::awaitable<void> wait_for_decision(ConnectionInfo info, Progress p, RunLoop::Outcome out,
                                        std::shared_ptr<DecisionClient> client, Policy fallback,
                                        std::shared_ptr<RunLoop::OutcomeQueue> outcomes,
                                        std::shared_ptr<spdlog::logger> log) {
    const bool dns = p.redirect;
    try {
        advance(p, info, *client, fallback, Scripts::Run);
        if (p.redirected) {
            out.redirect = true;
            out.query_name = name_at(info, p.redirect_from);
        } else if (!p.redirect) {
            Decision d = co_await finish_decision(info, *client, fallback, std::move(p.step));
            out.allowed = d.allowed;
            out.rejection_message = std::move(d.rejection_message);
        }
        // A redirect check left without an answer even here denies.
    } catch (const std::exception& e) {
        if (dns)
            log->error("DNS decision failed: {}", e.what());
        else
            log->error("Decision failed: {}", e.what());
        out.redirect = false;
        out.allowed = false;
    }
    (void)outcomes->send(std::move(out));  // fails only once the queue thread has gone
}

}  // namespace

size_t RunLoop::FlowKeyHash::operator()(const FlowKey& k) const {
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

RunLoop::RunLoop(RunLoopSettings settings, std::shared_ptr<DecisionClient> client,
                 std::shared_ptr<ConnectionCache> cache, asio::any_io_executor pool,
                 std::shared_ptr<OutcomeQueue> outcomes, VerdictSink& sink, std::shared_ptr<spdlog::logger> log)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      cache_(std::move(cache)),
      pool_(std::move(pool)),
      outcomes_(std::move(outcomes)),
      sink_(sink),
      log_(log ? std::move(log) : log::get("backend::nfqueue")),
      quick_{cache_.get(), settings_.parse_error_policy, settings_.parse_texts, log_.get(),
             nullptr, &queued_syns_} {}

void RunLoop::set_syn_records(std::shared_ptr<const SynRecords> records) {
    syn_records_ = std::move(records);
    quick_.kernel_syns = syn_records_.get();
}

void RunLoop::set_settled_in_kernel(bool settles) {
    if (settles)
        connections_.set_settled_in_kernel(
            [](const TcpConnection& c) { return decided_verdict(true, c.dst_port).settles_connection; });
    else
        connections_.set_settled_in_kernel(nullptr);
}

void RunLoop::send(uint64_t seq, PacketVerdict v) {
    v.seq = seq;
    sink_.give(v);
}

bool RunLoop::hold(Flow& flow, uint64_t seq, size_t bytes) {
    if (flow.held.size() >= settings_.max_held_packets || flow.held_bytes + bytes > settings_.max_held_bytes)
        return false;
    flow.held.push_back(seq);
    flow.held_bytes += bytes;
    return true;
}

void RunLoop::on_packet(uint64_t seq, std::span<const uint8_t> bytes, QueuedMeta meta) {
    const PacketView view = parse_packet(bytes);
    if (meta.fresh && view.is_tcp()) forget_connection(view);
    auto quick = look_first(bytes, view, quick_, &connections_, meta);
    if (auto* v = std::get_if<PacketVerdict>(&quick)) {
        send(seq, std::move(*v));
        return;
    }
    FirstLook& look = std::get<FirstLook>(quick);

    FlowKey key{view.src, view.dst, view.src_port, view.dst_port, proto_of(view), 0};
    const bool dns_query = view.dst_port == 53 && view.kind == PacketKind::Udp;
    // Queries are never grouped: a resolver sends A and AAAA from one socket,
    // and each needs its own answer.
    if (dns_query) key.unique = seq;

    if (auto it = flows_.find(key); it != flows_.end()) {
        Flow& f = it->second;
        if (view.is_tcp() && f.gathering && !readable_segment(f, bytes, view, meta)) {
            send(seq, PacketVerdict{});
            return;
        }
        if (!hold(f, seq, bytes.size())) {
            log_->debug("Too many packets held for a connection to {}:{}, dropping one", view.dst, view.dst_port);
            send(seq, PacketVerdict{});
            return;
        }
        if (view.is_tcp()) {
            f.numbers = tcp_reject_for(view, std::nullopt, false);
            if (f.gathering) append_segment(key, f, view);
            if (f.finished) flows_.erase(it);
        }
        return;
    }
    if (flows_.size() >= settings_.max_flows_in_progress) {
        log_->debug("Too many connections waiting for a decision, dropping a packet to {}", view.dst);
        send(seq, PacketVerdict{});
        return;
    }
    // Only the segment that begins the payload can begin its gathering; the
    // sender retransmits it.
    if (look.pending_from && *look.pending_from != data_seq(view)) {
        send(seq, PacketVerdict{});
        return;
    }

    // Most connections are decided here and now; only one that waits (for
    // its name or its decision) enters the table.
    Flow flow;
    flow.id = next_flow_id_++;
    flow.held.push_back(seq);
    flow.held_bytes = bytes.size();
    flow.numbers = tcp_reject_for(view, std::nullopt, false);
    flow.dst = view.dst;
    flow.dst_port = view.dst_port;
    flow.is_tcp = view.is_tcp();
    if (flow.is_tcp) {
        flow.conn = tcp_connection_of(view);
        flow.next_seq = data_seq(view) + static_cast<uint32_t>(view.payload.size());
        flow.syn = look.syn;
        // A segment that begins a pending connection again (the next DNS
        // message) was not looked at as a first payload.
        if (!look.first) look.first = protocol::check_first_payload(view.payload, flow.dst_port);
        decide_first(key, flow, view.payload, look);
    } else {
        start_decision(key, flow, look, dns_query && settings_.dns_redirect);
    }
    if (!flow.finished) flows_.emplace(key, std::move(flow));
}

void RunLoop::forget_connection(const PacketView& view) {
    connections_.erase(tcp_connection_of(view));
    // An earlier connection still waiting for its name or decision has gone;
    // its packets are dropped, and its outcome will find no flow.
    auto it = flows_.find(FlowKey{view.src, view.dst, view.src_port, view.dst_port, proto_of(view), 0});
    if (it == flows_.end()) return;
    stop_gathering(it->second);
    for (uint64_t held : it->second.held) send(held, PacketVerdict{});
    flows_.erase(it);
}

void RunLoop::on_first_payload(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload) {
    FirstLook look;
    look.first = protocol::check_first_payload(payload, flow.dst_port);
    decide_first(key, flow, payload, look);
}

void RunLoop::decide_first(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload, FirstLook& look) {
    using protocol::FirstPayloadState;
    switch (look.first->state) {
        case FirstPayloadState::Complete:
        case FirstPayloadState::RuledOut: {
            if (look.bytes.empty()) look.bytes = look.first->classify_bytes(payload);
            if (!flow.gathering) {
                start_decision(key, flow, look);
                return;
            }
            // `payload` may be the flow's own buffer, released here.
            std::vector<uint8_t> whole(look.bytes.begin(), look.bytes.end());
            stop_gathering(flow);
            look.bytes = whole;
            start_decision(key, flow, look);
            return;
        }
        case FirstPayloadState::Unreadable:
            reset_unnamed(flow, "its name cannot be read");
            return;
        case FirstPayloadState::NeedMore:
            break;
    }
    if (payload.size() >= settings_.tls_reassembly_limit) {
        reset_unnamed(flow, "its name is not complete within the byte limit");
        return;
    }
    if (!flow.gathering) {
        if (reassembling_ >= settings_.max_reassemblies) {
            reset_unnamed(flow, "too many connections are waiting for their names");
            return;
        }
        start_gathering(key, flow, payload);
    }
}

void RunLoop::start_gathering(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload) {
    flow.gathering = true;
    ++reassembling_;
    flow.buffer.assign(payload.begin(), payload.end());
    flow.deadline = Clock::now() + settings_.tls_reassembly_timeout;
    timers_.emplace(TimerKey{flow.deadline, flow.id}, key);
}

void RunLoop::stop_gathering(Flow& flow) {
    if (!flow.gathering) return;
    flow.gathering = false;
    --reassembling_;
    timers_.erase(TimerKey{flow.deadline, flow.id});
    flow.buffer.clear();
    flow.buffer.shrink_to_fit();
}

bool RunLoop::readable_segment(const Flow& flow, std::span<const uint8_t> bytes, const PacketView& view,
                               const QueuedMeta& meta) const {
    if (!flow.syn || view.payload.empty()) return true;  // an opening not seen: segments are held as they come
    const StreamOffer offer = offer_segment(bytes, view, *flow.syn, flow.next_seq, meta.checksum_pending);
    if (!offer.take)
        log_->debug("Segment to {}:{} dropped before its connection's verdict: {}", view.dst, view.dst_port,
                    offer.why);
    return offer.take;
}

void RunLoop::append_segment(const FlowKey& key, Flow& flow, const PacketView& view) {
    // In-order data extends the payload, a retransmission that reaches past
    // it adds its new bytes; segments after a gap are only held.
    const auto len = static_cast<uint32_t>(view.payload.size());
    const auto behind = static_cast<int32_t>(flow.next_seq - data_seq(view));  // bytes already gathered
    if (len == 0 || behind < 0 || static_cast<uint32_t>(behind) >= len) return;
    const size_t room = settings_.tls_reassembly_limit - std::min(settings_.tls_reassembly_limit, flow.buffer.size());
    const auto fresh = view.payload.subspan(static_cast<uint32_t>(behind));
    const size_t take = std::min(room, fresh.size());
    flow.buffer.insert(flow.buffer.end(), fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(take));
    flow.next_seq += static_cast<uint32_t>(fresh.size());
    on_first_payload(key, flow, flow.buffer);
}

void RunLoop::expire(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        const auto node = timers_.begin();
        const uint64_t id = node->first.second;
        const FlowKey key = node->second;
        timers_.erase(node);
        auto it = flows_.find(key);
        if (it == flows_.end() || it->second.id != id || !it->second.gathering) continue;
        reset_unnamed(it->second, "its name did not arrive in time");
        flows_.erase(it);
    }
}

std::optional<RunLoop::Clock::time_point> RunLoop::next_deadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

void RunLoop::reset_unnamed(Flow& flow, const char* why) {
    if (flow.is_tcp)
        log_->info("DENY: connection to {}:{} reset, {}", flow.dst, flow.dst_port, why);
    else
        log_->info("DENY: datagram to {}:{} dropped, {}", flow.dst, flow.dst_port, why);
    settle(flow, false, std::nullopt, false, std::nullopt);
}

void RunLoop::start_decision(const FlowKey& key, Flow& flow, FirstLook& look, bool redirect) {
    if (!look.name) look.name = protocol::read_connection_name(*look.first, look.bytes, flow.dst_port, flow.is_tcp);
    std::optional<bool> hit;
    if (cache_ && !look.cache_probed && flow.dst_port != 53)
        hit = probe_cache(*cache_, flow.dst, flow.dst_port, flow.is_tcp, look.name->reading, *log_);
    protocol::ConnectionInfo info =
        protocol::describe_connection(look.bytes, std::move(*look.name), flow.dst, flow.dst_port, flow.is_tcp);
    if (info.refused) {
        reset_unnamed(flow, "its name is ambiguous or cannot be read");
        return;
    }
    // A payload of several names is decided name by name, never from the
    // cache or into it.
    const bool one_name = info.more_names.empty();
    if (hit && one_name) {
        settle(flow, *hit, std::nullopt, false, std::nullopt);
        return;
    }
    const bool is_http = info.protocol == "http";
    std::optional<ConnectionKey> store_as;
    if (cache_ && flow.dst_port != 53 && one_name)
        store_as = ConnectionKey{flow.dst_port, flow.dst, flow.is_tcp, info.domain};

    Progress p;
    p.redirect = redirect && info.domain;
    try {
        advance(p, info, *client_, settings_.fallback_policy, Scripts::Defer);
    } catch (const std::exception& e) {
        if (p.redirect)
            log_->error("DNS decision failed: {}", e.what());
        else
            log_->error("Decision failed: {}", e.what());
        settle(flow, false, std::nullopt, is_http, std::move(store_as));
        return;
    }
    if (p.redirected) {
        answer_denied_query(flow, name_at(info, p.redirect_from), std::vector<uint8_t>(look.bytes.begin(), look.bytes.end()));
        return;
    }
    if (!p.redirect && p.step.next == DecisionStep::Next::Done) {
        settle(flow, p.step.decision.allowed, std::move(p.step.decision.rejection_message), is_http,
               std::move(store_as));
        return;
    }
    // A script rule or an access request: the rest runs as a task of its own.
    Outcome out;
    out.key = key;
    out.flow_id = flow.id;
    out.is_http = is_http;
    out.store_as = std::move(store_as);
    if (p.redirect) out.query.assign(look.bytes.begin(), look.bytes.end());
    asio::co_spawn(pool_,
                   wait_for_decision(std::move(info), std::move(p), std::move(out), client_,
                                     settings_.fallback_policy, outcomes_, log_),
                   asio::detached);
}

void RunLoop::on_outcome(Outcome& out) {
    auto it = flows_.find(out.key);
    if (it == flows_.end() || it->second.id != out.flow_id) return;
    if (out.redirect)
        answer_denied_query(it->second, out.query_name, std::move(out.query));
    else
        settle(it->second, out.allowed, std::move(out.rejection_message), out.is_http, std::move(out.store_as));
    flows_.erase(it);
}

void RunLoop::answer_denied_query(Flow& flow, const std::string& name, std::vector<uint8_t> query) {
    log_->info("DNS redirect: {} \u2192 {} (denied)", protocol::Escaped{name}, settings_.dns_redirect->to_string());
    DnsRedirectInfo info;
    info.query = std::move(query);
    info.query_name = name;
    info.redirect_ip = *settings_.dns_redirect;
    info.dns_ttl = settings_.dns_ttl;
    info.dst_port = flow.numbers.dst_port;
    info.src_port = flow.numbers.src_port;
    info.dst_addr = flow.numbers.dst_addr;
    info.src_addr = flow.numbers.src_addr;
    flow.finished = true;
    for (size_t i = 0; i < flow.held.size(); ++i) {
        PacketVerdict v;
        if (i == 0) v.dns_redirect = info;
        send(flow.held[i], std::move(v));
    }
}

void RunLoop::settle(Flow& flow, bool allowed, std::optional<std::string> message, bool is_http,
                     std::optional<ConnectionKey> store_as) {
    stop_gathering(flow);
    flow.finished = true;
    // A name denied is decided again for every new connection: another
    // name, or the same one after a rule change, may be allowed.
    if (store_as && cache_ && (allowed || !store_as->name)) cache_->store_cached_verdict(*store_as, allowed);
    if (flow.conn) {
        using State = ConnectionTable::State;
        if (allowed && flow.dst_port == 53)
            // Every message of a DNS connection is decided: the next one
            // begins where this one ended.
            connections_.set(*flow.conn, {State::Pending, flow.next_seq});
        else
            connections_.set(*flow.conn, {allowed ? State::Allowed : State::Denied, 0});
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
