/*
 * Text forms of the configuration enums. Each fmt_ function returns the first name only for the
 * first enumerator and the second name for any other value. The parse_ functions accept exactly
 * the lowercase forms, case-sensitively, so "Allow" is rejected with an unknown-variant message
 * that quotes the input as given.
 */
#include "config/types.hpp"

namespace korvane {

std::string_view fmt_policy(Policy p) { return p == Policy::Allow ? "allow" : "deny"; }
std::string_view fmt_rule_type(RuleType t) { return t == RuleType::Simple ? "simple" : "script"; }
std::string_view fmt_agent_mode(AgentMode m) { return m == AgentMode::Backend ? "backend" : "local"; }

Expected<Policy, std::string> parse_policy_str(std::string_view s) {
    if (s == "allow") return Policy::Allow;
    if (s == "deny") return Policy::Deny;
    return Unexpected("unknown variant `" + std::string(s) + "`, expected `allow` or `deny`");
}

Expected<AgentMode, std::string> parse_agent_mode_str(std::string_view s) {
    if (s == "backend") return AgentMode::Backend;
    if (s == "local") return AgentMode::Local;
    return Unexpected("unknown variant `" + std::string(s) + "`, expected `backend` or `local`");
}

AgentConfig default_agent_config() { return AgentConfig{}; }

}  // namespace korvane
