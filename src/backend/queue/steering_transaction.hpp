#pragma once
// The restore transaction that replaces the agent's rules of one IP
// version, built from what `iptables -S` shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/queue/steering_host.hpp"
#include "backend/queue/steering_tables.hpp"
#include "util/command.hpp"
#include "util/error.hpp"

namespace korvane::backend {

// One rule line of `iptables -S` split into its arguments (double quotes
// and backslash escapes honoured).
std::vector<std::string> split_rule_line(std::string_view line);
// The rules of `listing` (`iptables -S` or `ip6tables -S`) in OUTPUT
// that the agent installs with this queue number, in any form it ever
// used, each as the arguments after "-A OUTPUT".
std::vector<std::vector<std::string>> find_agent_rules(std::string_view listing, bool ipv6, uint16_t queue_num);
// True when `listing` shows the chain `name` (its "-N" line).
bool lists_chain(std::string_view listing, std::string_view name);

namespace steering {

const char* restore_program_of(IpVersion v);

struct RestoreFailure {
    Result<CommandOutput> output;        // the failed run, or the failure to start it
    std::optional<size_t> refused_rule;  // index into the rules to insert
};

// One transaction for one IP version: every rule of the agent's that
// `iptables -S` shows goes, and `rules` (arguments from the chain name on)
// arrive, OUTPUT's at its head in their order and the SYN recorder's in its
// chain. That chain is declared first (which empties it) wherever it exists
// or will, and removed last when no rule is left to use it. A deletion that
// fails means the listing went stale; it is read again.
std::optional<RestoreFailure> replace_rules(const SteeringHost& host, IpVersion v, uint16_t queue_num,
                                            const ArgsList& rules);

}  // namespace steering
}  // namespace korvane::backend
