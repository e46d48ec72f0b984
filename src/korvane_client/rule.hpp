#pragma once
// The cached rule and the rule cache: what every decision reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/types.hpp"

namespace korvane {

// One cached rule, the same shape whatever its source (configuration file,
// REST fetch, WebSocket message).
struct Rule {
    std::string name;
    std::string destination_pattern;
    std::string access_type;  // empty or "network" (any case) for network rules
    std::string protocol;     // "any" or a protocol name, compared exactly
    std::optional<std::string> script_code;
    std::optional<std::string> rejection_message;
    std::uint64_t script_timeout_ms = DEFAULT_SCRIPT_TIMEOUT_MS;
    std::optional<std::uint16_t> port;
    std::int32_t priority = 0;
    Policy action = Policy::Deny;
    RuleType rule_type = RuleType::Simple;

    bool operator==(const Rule&) const = default;
};

// The rules in decision order with the agent's identity and defaults.
struct RuleCache {
    std::vector<Rule> rules;
    std::string agent_id;
    std::string agent_name;
    std::vector<std::string> agent_tags;
    std::optional<std::string> rejection_message;
    Policy default_policy = Policy::Deny;
    bool track_all_requests = false;

    bool operator==(const RuleCache&) const = default;
};

// Puts rules into decision order: priority descending, equal priorities keep
// the order the source delivered them in. Every writer of the cache uses it.
void sort_rules(std::vector<Rule>& rules);

// Copies every field but `is_active`.
Rule rule_from_local_rule(const LocalRule& rule);

// The way back for the file-access policy: every field copied, `is_active` true.
LocalRule rule_to_local_rule(const Rule& rule);

}  // namespace korvane
