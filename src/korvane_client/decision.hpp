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

// Whether a decision may run script rules. A script blocks the calling
// thread for up to its time budget: a thread that must not block defers, and
// a decision that reaches a script rule then answers none, before running
// it, for a thread that may block to decide again.
enum class Scripts : std::uint8_t { Defer, Run };

// The decisions over one cache snapshot (null: nothing cached), walking
// every rule in order. They never fail and may block for script rules.
AccessDecision decide_access(const RuleCache* cache, std::string_view destination,
                             std::optional<std::uint16_t> port, std::string_view protocol);
AccessDecision decide_dns_query(const RuleCache* cache, std::string_view domain);

// The same decisions, trying only the rules the index offers; the outcome
// is always that of the walk above. None only with Scripts::Defer, once
// the walk reaches a script rule that applies.
std::optional<AccessDecision> decide_access(const IndexedRules& rules, std::string_view destination,
                                            std::optional<std::uint16_t> port, std::string_view protocol,
                                            Scripts scripts);
std::optional<AccessDecision> decide_dns_query(const IndexedRules& rules, std::string_view domain, Scripts scripts);

// The DNS redirect check over one rule snapshot (null: no rules, not
// denied): rules in cache order, network rules only, allow rules for port 53
// over UDP skipped, the first rule whose pattern matches and that decides
// (scripts may say ignore or fail) gives the answer, else the default policy.
bool dns_redirect_denied(const RuleCache* cache, std::string_view name);
// The same check trying only the rules the index offers; same outcome, and
// none as above.
std::optional<bool> dns_redirect_denied(const IndexedRules& rules, std::string_view name, Scripts scripts);

// The script context a decision hands to its script rules.
ScriptContext make_script_context(const RuleCache& cache, std::string_view destination,
                                  std::optional<std::uint16_t> port, std::string_view protocol,
                                  std::uint64_t timestamp);

}  // namespace korvane
