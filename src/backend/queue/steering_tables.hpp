#pragma once
// Which rules the steering installs: per backend family and tier, in chain
// order, and every form the agent ever installed, so that a later run
// recognises what an earlier one left.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane::backend {

// The chain that holds the rule naming the pinned SYN recorder. A rule
// naming a pinned program cannot be deleted by its arguments (the tool
// compares the descriptor it opened the pin with), so it lives in a chain of
// its own that is flushed and removed whole.
inline constexpr const char* kSynRecorderChain = "KORVANE-SYN";

// What the kernel let the rules use. Each step down trades work in the
// kernel for work in the agent; filtering holds at every one.
enum class SteeringTier : uint8_t {
    Full,            // payload match, conntrack verdicts, agent's own traffic exempt, SYNs recorded in the kernel
    FullSynQueued,   // as Full, but no pinned SYN recorder: each new connection's SYN crosses to the queue
    NoPayloadMatch,  // no bpf match: every TCP segment is queued until its verdict settles
    NoConnmark,      // no connmark: no verdict settles in conntrack, every packet is queued
    NoMark,          // no mark match either: the agent's own packets are passed in the queue
};
// True when decided connections are kept in conntrack (their later packets
// never reach the queue).
inline bool tier_settles_connections(SteeringTier t) { return t <= SteeringTier::NoPayloadMatch; }
// True when the kernel marks each connection's first payload (its rules
// read payload).
inline bool tier_marks_first_payload(SteeringTier t) { return t <= SteeringTier::FullSynQueued; }
// True when SYNs are recorded by the pinned recorder and never queued.
inline bool tier_records_syns(SteeringTier t) { return t == SteeringTier::Full; }

struct NfqueueRuleSpec {
    std::string operation;  // "-I" or "-D"
    std::string chain;      // "OUTPUT"
    std::vector<std::string> match_args;
    std::string queue_num_text;
    bool exclude_loopback = true;
};

std::vector<std::string> build_nfqueue_rule_args(const NfqueueRuleSpec& spec,
                                                 const std::optional<std::string>& cgroup_path);
std::vector<std::vector<std::string>> build_nfqueue_rule_set(const NfqueueRuleSpec& spec,
                                                             const std::vector<std::string>& cgroups);

// Arguments of the rule that lets packets carrying the agent's socket mark
// (its own connections and its injected packets) pass ahead of the queue.
std::vector<std::string> build_agent_mark_exemption_args(const std::string& operation);

// Arguments of the rules that settle decided connections ahead of the queue,
// in chain order: the verdict's mark bits are saved to the connection and
// cleared from the packet, then the allowed mark accepts and the denied
// mark drops.
std::vector<std::vector<std::string>> build_decided_connection_args(const std::string& operation);

// A rule's arguments (after the chain name) in one comparable form: what
// `iptables -S` shows for a rule and the arguments that made it compare
// equal. Any cgroup path compares equal to any other.
std::string canonical_rule(const std::vector<std::string>& args);

namespace steering {

using Args = std::vector<std::string>;
using ArgsList = std::vector<Args>;

enum class IpVersion { V4, V6 };

inline constexpr SteeringTier kTiers[] = {SteeringTier::Full, SteeringTier::FullSynQueued,
                                          SteeringTier::NoPayloadMatch, SteeringTier::NoConnmark,
                                          SteeringTier::NoMark};

// One backend's rules and texts.
struct RuleFamily {
    const ArgsList& other_v4;  // queue rules after the TCP one
    const ArgsList& other_v6;
    const ArgsList& legacy_v4;  // older forms, without the "-j NFQUEUE --queue-num N" tail
    const ArgsList& legacy_v6;
    const char* log_module;
    const char* done_line;         // fmt: queue number
    const char* done_line_scoped;  // fmt: queue number, count, list
    const char* cleaned_line;
};

extern const RuleFamily kNfqueueFamily;
extern const RuleFamily kHybridFamily;

// Every rule of one IP version at `tier` in chain order, each from the
// operation and the chain name on: OUTPUT's, then the SYN recorder's chain
// where the tier has it (naming `syn_pin`).
ArgsList chain_rules(const RuleFamily& fam, IpVersion v, SteeringTier tier, const std::string& op,
                     const std::string& queue_text, const std::vector<std::string>& cgroups,
                     const std::string& syn_pin);

// Every form the agent ever installed in OUTPUT for this queue and IP
// version, in canonical form.
std::set<std::string> agent_rule_forms(IpVersion v, uint16_t queue_num);

inline bool in_output(const Args& rule) { return rule.size() > 1 && rule[1] == "OUTPUT"; }
// A rule's arguments after the operation and the chain name.
inline Args after_chain(const Args& a) { return Args(a.begin() + 2, a.end()); }

}  // namespace steering
}  // namespace korvane::backend
