/*
 * Checks a loaded Config for combinations its types cannot rule out. The checks run in a fixed
 * order: log level, backend-mode requirements, each local rule, the argv targeting limits, then
 * the file-system LSM targeting. The function stops at the first problem and returns it as a
 * validation ConfigError whose message names the setting at fault. An empty result means every
 * check passed, and the Config itself is only read.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "config/load.hpp"
#include "protocol/host_name.hpp"
#include "util/text.hpp"
#include "util/debug_quote.hpp"

namespace korvane {

namespace {

// The names are kept lowercase because the configured level is lowered before the lookup.
constexpr std::array<std::string_view, 5> VALID_LOG_LEVELS = {"trace", "debug", "info", "warn", "error"};
// Limits on agent.targeting.target_argv_patterns; the lengths are counted in bytes.
constexpr std::size_t MAX_ARGV_PATTERNS = 16;
constexpr std::size_t MIN_ARGV_PATTERN_LEN = 3;
constexpr std::size_t MAX_ARGV_PATTERN_LEN = 63;

Unexpected<ConfigError> invalid(std::string message) { return Unexpected(ConfigError::validation(std::move(message))); }

}  // namespace

ConfigResult<void> validate_config(const Config& config) {
    const auto& agent = config.agent;

    // Lowering, with the Kelvin sign read as k, makes "INFO" and "Warn" valid. The error message
    // still shows the text as it was written.
    const auto level = lower_ascii(agent.log_level, KelvinSign::AsK);
    if (std::find(VALID_LOG_LEVELS.begin(), VALID_LOG_LEVELS.end(), level) == VALID_LOG_LEVELS.end()) {
        std::string list;
        // Builds the quoted, comma-separated list "trace", "debug", and so on, with no comma
        // before the first item.
        for (auto l : VALID_LOG_LEVELS) list += (list.empty() ? "\"" : ", \"") + std::string(l) + "\"";
        return invalid(fmt::format("Invalid log level: {}. Must be one of: [{}]", agent.log_level, list));
    }

    // In Local mode none of these three checks run, so the korvane section may be absent or
    // incomplete.
    if (agent.mode == AgentMode::Backend) {
        if (!config.korvane)
            return invalid(
                "Korvane backend configuration is required in backend mode. "
                "Set mode = \"local\" to use local rules instead.");
        // Reached only after the check above has shown the section exists, so the dereference has
        // a value to read.
        if (config.korvane->api_key.empty())
            return invalid(
                "Korvane API key is required in backend mode. Set via config file or KORVANE_API_KEY env var, "
                "or use mode = \"local\" with local rules.");
        if (config.korvane->url.empty()) return invalid("Korvane URL is required in backend mode");
    }

    // Rules are reported by 1-based position and name. For example, the third rule left with its
    // default name is reported as "Rule 3 (unnamed)".
    for (std::size_t i = 0; i < config.rules.size(); ++i) {
        const auto& rule = config.rules[i];
        if (rule.destination_pattern.empty())
            return invalid(fmt::format("Rule {} ({}): destination_pattern is required", i + 1, rule.name));
        // Only network rules must convert through canonical_pattern; patterns of other access
        // types are not checked here.
        if (is_network_access_type(rule.access_type) && !protocol::canonical_pattern(rule.destination_pattern))
            return invalid(fmt::format("Rule {} ({}): destination_pattern cannot be converted to A-label form", i + 1,
                                       rule.name));
        if (rule.rule_type == RuleType::Script && !rule.script_code)
            return invalid(fmt::format("Rule {} ({}): script_code is required for script rules", i + 1, rule.name));
    }

    const auto& targeting = agent.targeting;
    const auto& patterns = targeting.target_argv_patterns;
    // The count is checked before the loop, so 17 patterns fail here whatever they contain.
    if (patterns.size() > MAX_ARGV_PATTERNS)
        return invalid(fmt::format("agent.targeting.target_argv_patterns: {} patterns configured, max is {}",
                                   patterns.size(), MAX_ARGV_PATTERNS));
    for (const auto& p : patterns) {
        if (p.empty())
            return invalid("agent.targeting.target_argv_patterns: empty pattern would match every exec; remove or replace");
        // With the limits 3 and 63, a 2-byte pattern such as "ab" fails here and a 64-byte one
        // fails below. A multi-byte character counts as several bytes.
        if (p.size() < MIN_ARGV_PATTERN_LEN)
            return invalid(fmt::format(
                "agent.targeting.target_argv_patterns: pattern {} is {} bytes; minimum is {} (shorter patterns match "
                "too aggressively)",
                debug_quote(p, QuoteStyle::NonPrinting), p.size(), MIN_ARGV_PATTERN_LEN));
        if (p.size() > MAX_ARGV_PATTERN_LEN)
            return invalid(fmt::format("agent.targeting.target_argv_patterns: pattern {} is {} bytes; maximum is {}",
                                       debug_quote(p, QuoteStyle::NonPrinting), p.size(), MAX_ARGV_PATTERN_LEN));
    }
    // Argv patterns must be paired with at least one cgroup or binary target.
    if (!patterns.empty() && targeting.target_cgroups.empty() && targeting.target_binaries.empty())
        return invalid(
            "agent.targeting: target_argv_patterns is set but target_cgroups and target_binaries are both empty. "
            "argv patterns alone cannot scope the network filter (argv is not socket-attached). Add a target_cgroups "
            "entry for the same service so the network backend can enforce the boundary via iptables -m cgroup.");

    // Enabling the LSM requires at least one targeting list to be non-empty.
    if (agent.fs_lsm.enabled && targeting.target_binaries.empty() && targeting.target_cgroups.empty() &&
        patterns.empty())
        return invalid(
            "fs_lsm.enabled = true requires at least one of target_binaries, target_cgroups, or target_argv_patterns "
            "in [agent.targeting]");

    return {};
}

}  // namespace korvane
