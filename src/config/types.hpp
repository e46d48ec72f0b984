/*
 * The configuration data types and the enum text conversions. Config is the root: it holds an
 * AgentConfig made of nested sections, an optional backend-service section, a list of LocalRule
 * entries, and the global policy and rejection text. Every struct gives its members defaults, so a
 * value built with {} is already a complete configuration. The defaulted operator== compares all
 * members in declaration order.
 */
#pragma once
// The configuration model shared by every subsystem. Plain values, read once
// at start-up and never changed afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/text.hpp"

namespace korvane {

enum class Policy : std::uint8_t { Allow = 0, Deny = 1 };
enum class RuleType : std::uint8_t { Simple = 0, Script = 1 };
enum class AgentMode : std::uint8_t { Backend = 0, Local = 1 };

std::string_view fmt_policy(Policy p);
std::string_view fmt_rule_type(RuleType t);
std::string_view fmt_agent_mode(AgentMode m);

// Exactly the two text forms; otherwise "unknown variant `{}`, expected `a` or `b`".
Expected<Policy, std::string> parse_policy_str(std::string_view s);
Expected<AgentMode, std::string> parse_agent_mode_str(std::string_view s);

// The per-rule script time-out in milliseconds that LocalRule::script_timeout_ms starts from.
inline constexpr std::uint64_t DEFAULT_SCRIPT_TIMEOUT_MS = 100;
// Placeholder central-service host; a real deployment sets url/ws_url.
inline constexpr std::string_view DEFAULT_SERVICE_URL = "https://api.korvane.example";
inline constexpr std::string_view DEFAULT_SERVICE_WS_URL = "wss://api.korvane.example/ws";

struct ConnectionCacheConfig {
    bool enabled = true;
    std::uint64_t max_entries = 100000;
    std::uint64_t ttl_secs = 300;
    bool operator==(const ConnectionCacheConfig&) const = default;
};

struct DnsBlockingConfig {
    bool enabled = true;
    std::string redirect_ip = "127.127.127.127";
    std::uint32_t dns_ttl = 1;
    bool operator==(const DnsBlockingConfig&) const = default;
};

struct ScriptConfig {
    std::uint64_t max_abandoned_threads = 10;
    bool operator==(const ScriptConfig&) const = default;
};

struct TargetingConfig {
    std::vector<std::string> target_binaries;
    std::vector<std::string> target_cgroups;
    std::vector<std::string> target_argv_patterns;
    bool operator==(const TargetingConfig&) const = default;
};

struct FsLsmConfig {
    bool enabled = false;
    // Deprecated here: moved into TargetingConfig while loading, always empty afterwards.
    std::vector<std::string> target_binaries;
    std::vector<std::string> target_cgroups;
    std::vector<std::string> target_argv_patterns;
    bool system_baseline = true;
    std::optional<std::string> stats_path;
    bool operator==(const FsLsmConfig&) const = default;
};

struct AgentConfig {
    // Backend is the default. validate_config accepts it only when a korvane section with a
    // non-empty api_key and a non-empty url is present.
    AgentMode mode = AgentMode::Backend;
    std::string log_level = "info";
    std::string interface;
    std::string backend = "auto";
    std::uint16_t queue_num = 100;
    Policy parse_error_policy = Policy::Deny;
    ConnectionCacheConfig connection_cache;
    ScriptConfig script;
    DnsBlockingConfig dns_blocking;
    TargetingConfig targeting;
    FsLsmConfig fs_lsm;
    bool operator==(const AgentConfig&) const = default;
};

AgentConfig default_agent_config();

struct LocalRule {
    std::string name = "unnamed";
    Policy action = Policy::Deny;
    std::string destination_pattern;
    std::string access_type = "network";
    // When unset, the rule names no port. When set, the type limits the value to 0..65535.
    std::optional<std::uint16_t> port;
    std::string protocol = "any";
    // The type is signed, so a priority can be negative.
    std::int32_t priority = 0;
    bool is_active = true;
    RuleType rule_type = RuleType::Simple;
    // Required for script rules: validate_config rejects a rule whose rule_type is Script and
    // whose script_code is unset.
    std::optional<std::string> script_code;
    std::uint64_t script_timeout_ms = DEFAULT_SCRIPT_TIMEOUT_MS;
    std::optional<std::string> rejection_message;
    bool operator==(const LocalRule&) const = default;
};

// True when a rule governs network access: empty or "network" in any ASCII
// case. Only such rules' patterns are host names.
inline bool is_network_access_type(std::string_view access_type) {
    // Both "" and "NETWORK" count as network; any other text, such as "file", does not.
    return access_type.empty() || iequals_ascii(access_type, "network");
}

struct KorvaneConfig {
    std::string api_key;
    std::string url = std::string(DEFAULT_SERVICE_URL);
    std::string ws_url = std::string(DEFAULT_SERVICE_WS_URL);
    std::uint64_t timeout_secs = 45;
    std::uint64_t access_request_timeout_secs = 600;
    Policy fallback_policy = Policy::Deny;
    bool operator==(const KorvaneConfig&) const = default;
};

struct Config {
    AgentConfig agent;
    // Empty unless the configuration has a backend-service section. validate_config requires it in
    // Backend mode.
    std::optional<KorvaneConfig> korvane;
    std::vector<LocalRule> rules;
    // Deny applies when the configuration sets no default.
    Policy default_policy = Policy::Deny;
    std::optional<std::string> rejection_message;
    bool operator==(const Config&) const = default;
};

}  // namespace korvane
