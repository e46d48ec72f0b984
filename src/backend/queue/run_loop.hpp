#pragma once
// Decides the packets of a queue on the queue thread itself. What needs no
// waiting (parsing, the connection table, the cache, gathering a first
// payload, rules without scripts, the fallback policy, the DNS redirect
// check) is decided at once and its verdict given before the next packet is
// read. Only a decision that may wait (a script rule, an access request)
// runs as a task of its own on the runtime's pool; it holds only that
// connection's packets, and its outcome comes back through the outcome queue
// to be finished on the queue thread.
//
// The first payload of a TCP connection is gathered from its first byte for
// as long as it can still become a TLS ClientHello, an HTTP request or a DNS
// query over TCP, and decided once its name is complete (or the bytes rule
// it out). When the bounds (bytes, time, connections gathering at once) run
// out first, the connection is reset: it is never decided by its address.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "backend/mod/cache.hpp"
#include "backend/mod/connections.hpp"
#include "backend/mod/decision.hpp"
#include "backend/mod/packet.hpp"
#include "backend/queue/messages.hpp"
#include "backend/queue/first_look.hpp"
#include "backend/queue/stream_start.hpp"
#include "backend/queue/waited_outcome_queue.hpp"
#include "config/types.hpp"

namespace spdlog {
class logger;
}

namespace korvane::backend {

struct RunLoopSettings {
    Policy fallback_policy = Policy::Deny;
    Policy parse_error_policy = Policy::Deny;
    const ParseTexts* parse_texts = &kNfqueueParseTexts;
    std::optional<boost::asio::ip::address_v4> dns_redirect;
    uint32_t dns_ttl = 1;
    // A first payload is gathered up to this many bytes, for at most this long.
    size_t tls_reassembly_limit = 16 * 1024;
    std::chrono::milliseconds tls_reassembly_timeout{3000};
    // Connections waiting for a decision at once; beyond it new ones are dropped
    // (their senders retry) so that a flood cannot grow the loop's memory.
    size_t max_flows_in_progress = 8192;
    // Connections gathering a first payload at once (each holds up to the
    // limit above); beyond it a new one that needs gathering is reset.
    size_t max_reassemblies = 1024;
    // Packets held for one connection while its decision waits; beyond
    // either bound its new packets are dropped (their senders retransmit).
    size_t max_held_packets = 64;
    size_t max_held_bytes = 256 * 1024;
};

// Takes the loop's verdicts, on the loop's thread, as they are made.
class VerdictSink {
public:
    virtual ~VerdictSink() = default;
    virtual void give(PacketVerdict& verdict) = 0;
};

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    struct FlowKey {
        protocol::IpAddr src, dst;
        uint16_t src_port = 0, dst_port = 0;
        uint8_t proto = 0;
        uint64_t unique = 0;  // set for packets that are never grouped (DNS queries)
        bool operator==(const FlowKey&) const = default;
    };

    // The outcome of a decision that waited, sent back to the loop's thread.
    struct Outcome {
        FlowKey key;
        uint64_t flow_id = 0;
        bool allowed = false;
        std::optional<std::string> rejection_message;
        bool is_http = false;
        std::optional<ConnectionKey> store_as;
        // A DNS query whose name the redirect check denied: answered with the redirect.
        bool redirect = false;
        std::string query_name;
        std::vector<uint8_t> query;
    };
    using OutcomeQueue = WaitedOutcomeQueue<Outcome>;

    // Verdicts go to `sink`; decisions that may wait run on `pool` and send
    // their outcomes to `outcomes`, which the owner hands to on_outcome.
    RunLoop(RunLoopSettings settings, std::shared_ptr<DecisionClient> client, std::shared_ptr<ConnectionCache> cache,
            boost::asio::any_io_executor pool, std::shared_ptr<OutcomeQueue> outcomes, VerdictSink& sink,
            std::shared_ptr<spdlog::logger> log = nullptr);
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Every packet ends in exactly one verdict, given here or after its
    // connection's decision. `bytes` is only read during the call.
    void on_packet(uint64_t seq, std::span<const uint8_t> bytes, QueuedMeta meta = {});
    // Finishes a decision that waited.
    void on_outcome(Outcome& outcome);
    // Resets the connections whose names did not arrive by `now`.
    void expire(Clock::time_point now);
    // The earliest time expire has something to do.
    std::optional<Clock::time_point> next_deadline() const;

    size_t flows_in_progress() const { return flows_.size(); }

    // What the queue thread tells the loop's connection table (see
    // ConnectionTable): whether decided connections settle in conntrack,
    // which lets their entries go once the kernel keeps their verdict.
    void set_settled_in_kernel(bool settles);
    void on_verdicts_sent(Clock::time_point now) { connections_.on_verdicts_sent(now); }
    void on_queue_drained(Clock::time_point now) { connections_.on_queue_drained(now); }
    // The verdict of each TCP connection; the loop and its quick path are
    // its only writers.
    ConnectionTable& connections() { return connections_; }

    // Where the SYNs of new connections are recorded as they leave (the
    // steering's kernel map); none where SYNs cross the queue themselves.
    void set_syn_records(std::shared_ptr<const SynRecords> records);

private:
    struct FlowKeyHash {
        size_t operator()(const FlowKey& k) const;
    };
    struct Flow {
        uint64_t id = 0;
        std::vector<uint64_t> held;  // seqs waiting for this flow's verdict
        size_t held_bytes = 0;
        // Addresses, ports and TCP numbers of the latest data packet: what a
        // rejection answers.
        TcpRejectInfo numbers;
        protocol::IpAddr dst;  // the destination as the cache and the classifier see it
        uint16_t dst_port = 0;
        bool is_tcp = false;
        bool finished = false;  // every held packet has its verdict
        std::optional<TcpConnection> conn;  // TCP: whose verdict the connection table keeps
        // First payload gathering.
        bool gathering = false;
        Clock::time_point deadline;
        std::vector<uint8_t> buffer;
        uint32_t next_seq = 0;
        std::optional<SynRecord> syn;  // what each segment read must agree with
    };
    using TimerKey = std::pair<Clock::time_point, uint64_t>;  // deadline, flow id

    void send(uint64_t seq, PacketVerdict v);
    // Holds a further packet of a flow; false when the flow's bounds are full.
    bool hold(Flow& flow, uint64_t seq, size_t bytes);
    void on_first_payload(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload);
    // Decides a first payload from what was read of it once.
    void decide_first(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload, FirstLook& look);
    // Decides at once what needs no waiting; the rest goes to the pool.
    // `redirect`: a DNS query whose names the redirect check sees first.
    void start_decision(const FlowKey& key, Flow& flow, FirstLook& look, bool redirect = false);
    void answer_denied_query(Flow& flow, const std::string& name, std::vector<uint8_t> query);
    void settle(Flow& flow, bool allowed, std::optional<std::string> message, bool is_http,
                std::optional<ConnectionKey> store_as);
    // A new connection begins on `view`'s addresses and ports.
    void forget_connection(const PacketView& view);
    void reset_unnamed(Flow& flow, const char* why);
    // Whether a further segment of a gathering flow may be read; one the
    // receiver would not take, or that leaves a gap, is dropped unread.
    bool readable_segment(const Flow& flow, std::span<const uint8_t> bytes, const PacketView& view,
                          const QueuedMeta& meta) const;
    void append_segment(const FlowKey& key, Flow& flow, const PacketView& view);
    void start_gathering(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload);
    void stop_gathering(Flow& flow);

    RunLoopSettings settings_;
    std::shared_ptr<DecisionClient> client_;
    std::shared_ptr<ConnectionCache> cache_;
    boost::asio::any_io_executor pool_;
    std::shared_ptr<OutcomeQueue> outcomes_;
    VerdictSink& sink_;
    ConnectionTable connections_;
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<const SynRecords> syn_records_;
    SynTable queued_syns_;
    QuickPath quick_;
    std::unordered_map<FlowKey, Flow, FlowKeyHash> flows_;
    std::map<TimerKey, FlowKey> timers_;  // gathering flows by deadline
    uint64_t next_flow_id_ = 1;
    size_t reassembling_ = 0;
};

}  // namespace korvane::backend
