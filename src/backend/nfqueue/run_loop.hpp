#pragma once
// Decides the packets the queue thread hands over. What needs no waiting
// (parsing, the connection table, the cache, gathering a first payload) is
// plain code on the strand; only a decision by the rules runs as a task of
// its own, so a decision that waits (an access request, a script) holds only
// that connection's packets while the loop goes on with the others.
//
// The first payload of a TCP connection is gathered from its first byte for
// as long as it can still become a TLS ClientHello, an HTTP request or a DNS
// query over TCP, and decided once its name is complete (or the bytes rule
// it out). When the bounds (bytes, time, connections gathering at once) run
// out first, the connection is reset: it is never decided by its address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>

#include "backend/mod/cache.hpp"
#include "backend/mod/connections.hpp"
#include "backend/mod/decision.hpp"
#include "backend/mod/packet.hpp"
#include "backend/nfqueue/messages.hpp"
#include "backend/nfqueue/verdict_queue.hpp"
#include "config/types.hpp"

namespace korvane::backend {

struct RunLoopSettings {
    Policy fallback_policy = Policy::Deny;
    Policy parse_error_policy = Policy::Deny;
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

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // Packets are handed in on `strand`; decisions run on `strand`'s inner
    // executor and come back to the strand to give their verdicts.
    // `connections` may be shared with the queue thread; none gives the loop a table of its own.
    RunLoop(Strand strand, RunLoopSettings settings, std::shared_ptr<DecisionClient> client,
            std::shared_ptr<ConnectionCache> cache, std::shared_ptr<VerdictQueue<PacketVerdict>> verdicts,
            std::shared_ptr<ConnectionTable> connections = nullptr);

    // Call on the strand. Every packet ends in exactly one verdict.
    void on_packet(QueuedPacket pkt);

    size_t flows_in_progress() const { return flows_.size(); }

private:
    struct FlowKey {
        protocol::IpAddr src, dst;
        uint16_t src_port = 0, dst_port = 0;
        uint8_t proto = 0;
        uint64_t unique = 0;  // set for packets that are never grouped (DNS queries)
        bool operator==(const FlowKey&) const = default;
    };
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
        std::optional<TcpConnection> conn;  // TCP: whose verdict the connection table keeps
        // First payload gathering.
        bool gathering = false;
        std::vector<uint8_t> buffer;
        uint32_t next_seq = 0;
    };

    void send(uint64_t seq, PacketVerdict v);
    // Holds a further packet of a flow; false when the flow's bounds are full.
    bool hold(Flow& flow, uint64_t seq, size_t bytes);
    void on_first_payload(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload);
    void start_decision(const FlowKey& key, Flow& flow, std::span<const uint8_t> payload);
    void start_dns_redirect_check(const FlowKey& key, Flow& flow, std::string name, std::vector<uint8_t> query);
    void answer_denied_query(const FlowKey& key, uint64_t id, const std::string& name, std::vector<uint8_t> query);
    void finish(const FlowKey& key, uint64_t id, bool allowed, std::optional<std::string> message, bool is_http,
                std::optional<ConnectionKey> store_as);
    void reset_unnamed(const FlowKey& key, Flow& flow, const char* why);
    void append_segment(const FlowKey& key, Flow& flow, const PacketView& view);
    void arm_reassembly_timer(const FlowKey& key, uint64_t id);

    Strand strand_;
    RunLoopSettings settings_;
    std::shared_ptr<DecisionClient> client_;
    std::shared_ptr<ConnectionCache> cache_;
    std::shared_ptr<VerdictQueue<PacketVerdict>> verdicts_;
    std::shared_ptr<ConnectionTable> connections_;
    std::unordered_map<FlowKey, Flow, FlowKeyHash> flows_;
    uint64_t next_flow_id_ = 1;
    size_t reassembling_ = 0;
};

}  // namespace korvane::backend
