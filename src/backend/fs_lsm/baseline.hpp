#pragma once
// The built-in system baseline: what a dynamically linked native program needs
// to reach its entry point. Every entry allows; a trailing '/' makes it a
// prefix. Used by the file-access policy compiler and by `show-baseline`.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/types.hpp"

namespace korvane::fs_lsm {

struct BaselineEntry {
    std::string_view path;
    Policy action;
};

inline constexpr std::size_t SYSTEM_BASELINE_LEN = 48;

extern const std::array<BaselineEntry, SYSTEM_BASELINE_LEN> SYSTEM_BASELINE;

// A new list of the baseline's (path, action) pairs, in table order.
std::vector<std::pair<std::string, Policy>> system_baseline_rules();

}  // namespace korvane::fs_lsm
