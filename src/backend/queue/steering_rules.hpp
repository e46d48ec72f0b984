#pragma once
// iptables/ip6tables rules in the OUTPUT chain that steer outbound packets to
// the backend's netfilter queue, for the "nfqueue" backend and for the hybrid
// ("ebpf") backend. Every failure reported here is the text of an InitError.
// The rules themselves are in steering_tables, the transaction that puts
// them in place in steering_transaction, the cgroup scope in cgroup_scope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/queue/steering_host.hpp"
#include "backend/queue/steering_tables.hpp"
#include "util/error.hpp"

namespace korvane::backend {

// The SYN recorder the Full tier's rules name, or why there is none.
struct SynRecorderPin {
    std::optional<std::string> path;  // the pinned program; none: SYNs cross the queue
    std::string why_not;              // for the warning, when there is none
};

bool contains_already_exists(std::string_view text);
std::string describe_iptables_failure(std::string_view stderr_bytes, bool cgroups_in_use);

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

}  // namespace korvane::backend
