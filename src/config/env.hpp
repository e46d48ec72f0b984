#pragma once
// Environment variables of the configuration (KORVANE_*).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/load.hpp"

namespace korvane::config_env {

// The value when the variable is set: present and valid UTF-8.
std::optional<std::string> get(const EnvLookup& env, const char* name);

// Unsigned number of an environment value: one optional leading '+', then
// ASCII digits only, at most `max`. nullopt for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);

// The seven overrides of a file configuration, in their fixed order.
void apply_overrides(Config& config, const EnvLookup& env);

}  // namespace korvane::config_env
