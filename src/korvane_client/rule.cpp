/*
 * Puts rules into decision order and converts between the cached Rule and the configuration file's
 * LocalRule.
 */
#include "korvane_client/rule.hpp"

#include <algorithm>

namespace korvane {

void sort_rules(std::vector<Rule>& rules) {
    // A strict greater-than in a stable sort keeps equal priorities in delivery order. For
    // example, A=5, B=10, C=5 becomes B, A, C.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.priority > b.priority; });
}

Rule rule_from_local_rule(const LocalRule& r) {
    Rule out;
    out.name = r.name;
    out.destination_pattern = r.destination_pattern;
    out.access_type = r.access_type;
    out.protocol = r.protocol;
    out.script_code = r.script_code;
    out.rejection_message = r.rejection_message;
    out.script_timeout_ms = r.script_timeout_ms;
    out.port = r.port;
    out.priority = r.priority;
    out.action = r.action;
    out.rule_type = r.rule_type;
    return out;
}

LocalRule rule_to_local_rule(const Rule& r) {
    LocalRule out;
    out.name = r.name;
    out.action = r.action;
    out.destination_pattern = r.destination_pattern;
    out.access_type = r.access_type;
    out.port = r.port;
    out.protocol = r.protocol;
    out.priority = r.priority;
    // A cached Rule has no active flag, so the converted rule is always marked active.
    out.is_active = true;
    out.rule_type = r.rule_type;
    out.script_code = r.script_code;
    out.script_timeout_ms = r.script_timeout_ms;
    out.rejection_message = r.rejection_message;
    return out;
}

}  // namespace korvane
