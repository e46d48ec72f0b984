#pragma once
// iptables/ip6tables rules in the OUTPUT chain that steer outbound packets to
// the backend's netfilter queue, for the "nfqueue" backend and for the hybrid
// ("ebpf") backend. Every failure reported here is the text of an InitError.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/command.hpp"
#include "util/error.hpp"

namespace korvane::backend {

struct NfqueueRuleSpec {
    std::string operation;  // "-I" or "-D"
    std::string chain;      // "OUTPUT"
    std::vector<std::string> match_args;
    std::string queue_num_text;
    bool exclude_loopback = true;
};

// Where the rule code reads the host and how it runs programs; tests replace it.
struct SteeringHost {
    std::function<Result<CommandOutput>(const std::vector<std::string>&)> run = run_command;
    // iptables-restore and ip6tables-restore, the rules on standard input.
    std::function<Result<CommandOutput>(const std::vector<std::string>&, const std::string&)> run_input =
        run_command_with_input;
    std::string ip_tables_matches = "/proc/net/ip_tables_matches";
    std::string ip6_tables_matches = "/proc/net/ip6_tables_matches";
    std::string mountinfo = "/proc/self/mountinfo";
    // Where the agent pins the kernel programs its rules name.
    std::string bpf_pin_dir = "/sys/fs/bpf/korvane-agent";
};

// The chain that holds the rule naming the pinned SYN recorder. A rule
// naming a pinned program cannot be deleted by its arguments (the tool
// compares the descriptor it opened the pin with), so it lives in a chain of
// its own that is flushed and removed whole.
inline constexpr const char* kSynRecorderChain = "KORVANE-SYN";

// The SYN recorder the Full tier's rules name, or why there is none.
struct SynRecorderPin {
    std::optional<std::string> path;  // the pinned program; none: SYNs cross the queue
    std::string why_not;              // for the warning, when there is none
};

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

// One rule line of `iptables -S` split into its arguments (double quotes
// and backslash escapes honoured).
std::vector<std::string> split_rule_line(std::string_view line);
// A rule's arguments (after the chain name) in one comparable form: what
// `iptables -S` shows for a rule and the arguments that made it compare
// equal. Any cgroup path compares equal to any other.
std::string canonical_rule(const std::vector<std::string>& args);
// The rules of `listing` (`iptables -S` or `ip6tables -S`) in OUTPUT
// that the agent installs with this queue number, in any form it ever
// used, each as the arguments after "-A OUTPUT".
std::vector<std::vector<std::string>> find_agent_rules(std::string_view listing, bool ipv6, uint16_t queue_num);
// True when `listing` shows the chain `name` (its "-N" line).
bool lists_chain(std::string_view listing, std::string_view name);

std::vector<std::string> build_nfqueue_rule_args(const NfqueueRuleSpec& spec,
                                                 const std::optional<std::string>& cgroup_path);
std::vector<std::vector<std::string>> build_nfqueue_rule_set(const NfqueueRuleSpec& spec,
                                                             const std::vector<std::string>& cgroups);

bool contains_already_exists(std::string_view text);
std::string describe_iptables_failure(std::string_view stderr_bytes, bool cgroups_in_use);

// Ok when no cgroups are configured or the kernel lists the "cgroup" match for
// every IP version whose match list can be read.
Result<void> check_xt_cgroup(const std::vector<std::string>& target_cgroups, const SteeringHost& host = {});

// The cgroup v2 mount point from a mountinfo text; none when there is none.
std::optional<std::string> find_cgroup2_mount(std::string_view mountinfo);

// xt_cgroup resolves --path below the cgroup v2 root: an absolute path inside
// the v2 mount is made relative to it; anything else passes unchanged.
std::vector<std::string> normalize_cgroup_paths(const std::vector<std::string>& target_cgroups,
                                                const std::optional<std::string>& cgroup2_mount);

// Installs the rules, replacing any an earlier run left, in one transaction
// per IP version: no moment passes with neither set in place. Where the
// kernel refuses a match, the rules step down to a tier that needs it not
// (one WARN says what it costs). Without a SYN recorder the highest tier is
// FullSynQueued. Returns the tier in place.
Result<SteeringTier> install_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                           const SteeringHost& host = {}, const SynRecorderPin& syn = {});
// Never fails; deletes every rule of the agent's for this queue that
// `iptables -S` shows, in any form it ever used and any cgroup scope.
void remove_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                          const SteeringHost& host = {});

Result<SteeringTier> install_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                          const SteeringHost& host = {}, const SynRecorderPin& syn = {});
void remove_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                         const SteeringHost& host = {});

// Arguments of the rule that lets packets carrying the agent's socket mark
// (its own connections and its injected packets) pass ahead of the queue.
std::vector<std::string> build_agent_mark_exemption_args(const std::string& operation);

// Arguments of the rules that settle decided connections ahead of the queue,
// in chain order: the verdict's mark bits are saved to the connection and
// cleared from the packet, then the allowed mark accepts and the denied
// mark drops.
std::vector<std::vector<std::string>> build_decided_connection_args(const std::string& operation);

}  // namespace korvane::backend
