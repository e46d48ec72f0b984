#pragma once
// Loading the configuration: a file with environment overrides, TOML text,
// or the environment alone. Every path ends with validation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/types.hpp"

namespace korvane {

// Looks up one environment variable; nullopt when it is not present.
// Values that are not valid UTF-8 count as not set (checked by the loaders).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
EnvLookup process_env();

// Reads the whole file and hands its text to parse_config_str.
ConfigResult<Config> load_config_file(const std::string& path);
ConfigResult<Config> load_config_file(const std::string& path, const EnvLookup& env);

// Parse, environment overrides, migration of deprecated keys, validation.
// Writes the one deprecation warning line to standard error when migrating.
ConfigResult<Config> parse_config_str(std::string_view text);
ConfigResult<Config> parse_config_str(std::string_view text, const EnvLookup& env);

// The configuration from KORVANE_* variables alone, validated.
ConfigResult<Config> load_config_from_env();
ConfigResult<Config> load_config_from_env(const EnvLookup& env);

// deny when unset or empty; "allow"/"deny" in any case; otherwise a Validation error.
ConfigResult<Policy> policy_from_env(const char* name);
ConfigResult<Policy> policy_from_env(const char* name, const EnvLookup& env);

// First failing rule as a Validation error.
ConfigResult<void> validate_config(const Config& config);

}  // namespace korvane
