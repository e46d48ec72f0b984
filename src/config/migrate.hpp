#pragma once
// Moving the deprecated targeting lists of [agent.fs_lsm] into [agent.targeting].

#include <string_view>

#include "config/types.hpp"

namespace korvane {

inline constexpr std::string_view DEPRECATED_TARGETING_WARNING =
    "warning: targeting fields (target_binaries / target_cgroups / target_argv_patterns) under [agent.fs_lsm] "
    "are deprecated. Move them under [agent.targeting] so they apply to the network backend too. "
    "Migrated for this run.";

// Appends each deprecated entry not already present (binaries compared by
// path components) and empties the deprecated lists. True when there was
// anything to migrate; the caller then writes the warning.
bool migrate_deprecated_targeting(Config& config);

// Path equality by components: repeated and trailing separators and "."
// components other than a leading one do not count; ".." is kept.
bool same_path(std::string_view a, std::string_view b);

}  // namespace korvane
