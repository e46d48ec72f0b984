#include "config/types.hpp"

namespace korvane {

std::string_view fmt_policy(Policy p) { return p == Policy::Allow ? "allow" : "deny"; }
std::string_view fmt_rule_type(RuleType t) { return t == RuleType::Simple ? "simple" : "script"; }
std::string_view fmt_agent_mode(AgentMode m) { return m == AgentMode::Backend ? "backend" : "local"; }

AgentConfig default_agent_config() { return AgentConfig{}; }

}  // namespace korvane
