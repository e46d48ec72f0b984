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
    std::string ip_tables_matches = "/proc/net/ip_tables_matches";
    std::string ip6_tables_matches = "/proc/net/ip6_tables_matches";
    std::string mountinfo = "/proc/self/mountinfo";
};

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

// Installs the rules (after deleting any left by an earlier run that did not
// stop cleanly). On failure, rules inserted before it stay until a removal.
Result<void> install_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                   const SteeringHost& host = {});
// Never fails; deletes every form the agent adds, each until none is left.
void remove_nfqueue_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                          const SteeringHost& host = {});

Result<void> install_hybrid_rules(const std::vector<std::string>& target_cgroups, uint16_t queue_num,
                                  const SteeringHost& host = {});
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
