#pragma once
// Unsigned decimal parsing as the agent reads numbers from /proc: an optional
// leading '+', digits only, overflow refused; errors carry a short reason.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace korvane::fs_lsm {

Expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t max);
inline Expected<std::uint64_t, std::string> parse_u64(std::string_view s) { return parse_unsigned(s, UINT64_MAX); }
inline Expected<std::uint64_t, std::string> parse_u32(std::string_view s) { return parse_unsigned(s, UINT32_MAX); }

}  // namespace korvane::fs_lsm
