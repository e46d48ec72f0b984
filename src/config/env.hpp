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

// The seven overrides of a file configuration, in their fixed order.
void apply_overrides(Config& config, const EnvLookup& env);

}  // namespace korvane::config_env
