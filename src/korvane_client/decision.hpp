#pragma once
// Rule matching and the access decision over a rule cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane_client/rule.hpp"
#include "korvane_client/rule_index.hpp"
#include "script_eval/script_eval.hpp"

namespace korvane {

struct AccessDecision {
    bool allowed = false;
    std::optional<std::string> matched_rule;       // absent: default policy or nothing cached
    std::optional<std::string> rejection_message;  // only on a deny

    bool operator==(const AccessDecision&) const = default;
};

struct RuleOutcome {
    enum class Kind : std::uint8_t { Allow, Deny, NoMatch };
    Kind kind = Kind::NoMatch;
    std::string rule_name;                         // Allow, Deny
    std::optional<std::string> rejection_message;  // Deny

    static RuleOutcome allow(std::string name) { return {Kind::Allow, std::move(name), std::nullopt}; }
    static RuleOutcome deny(std::string name, std::optional<std::string> msg) {
        return {Kind::Deny, std::move(name), std::move(msg)};
    }
    static RuleOutcome no_match() { return {}; }
    bool operator==(const RuleOutcome&) const = default;
};

// Wildcard test of a destination against a rule pattern: "*" matches all; a
// value equal to the pattern ignoring ASCII case matches; otherwise the first
// '*' splits the pattern into a prefix and a suffix that must both match
// (ASCII case ignored) without overlapping; a second '*' matches nothing.
bool pattern_matches(std::string_view value, std::string_view pattern);

// Outcome of one rule whose tests already passed; runs the script of a script
// rule (blocking the calling thread up to its time budget). `destination` is
// only used in log lines.
RuleOutcome apply_rule(const Rule& rule, const ScriptContext& ctx, std::string_view destination);

// Whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_timestamp_now();

// The decisions over one cache snapshot (null: nothing cached), walking
// every rule in order. They never fail and may block for script rules.
AccessDecision decide_access(const RuleCache* cache, std::string_view destination,
                             std::optional<std::uint16_t> port, std::string_view protocol);
AccessDecision decide_dns_query(const RuleCache* cache, std::string_view domain);

// The same decisions, trying only the rules the index offers; the outcome
// is always that of the walk above. KorvaneClient::check_access and
// check_dns_query run these over the current snapshot.
AccessDecision decide_access(const IndexedRules& rules, std::string_view destination,
                             std::optional<std::uint16_t> port, std::string_view protocol);
AccessDecision decide_dns_query(const IndexedRules& rules, std::string_view domain);

// The same decisions when no script rule has a say: none as soon as the
// walk reaches a script rule that applies, before running it (a script may
// take its whole time budget; the caller then decides off its own thread).
std::optional<AccessDecision> decide_access_without_scripts(const IndexedRules& rules, std::string_view destination,
                                                            std::optional<std::uint16_t> port,
                                                            std::string_view protocol);
std::optional<AccessDecision> decide_dns_query_without_scripts(const IndexedRules& rules, std::string_view domain);

// The script context a decision hands to its script rules.
ScriptContext make_script_context(const RuleCache& cache, std::string_view destination,
                                  std::optional<std::uint16_t> port, std::string_view protocol,
                                  std::uint64_t timestamp);

}  // namespace korvane
