#pragma once
// Command-line patterns that make a process a target: validation into the
// fixed 16-slot table of the kernel map, writing it, and the user-space
// matcher of the start-up scan.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bpf_support/map_handle.hpp"
#include "util/expected.hpp"

namespace korvane::fs_lsm {

inline constexpr std::size_t ARGV_PATTERN_MIN = 3;
inline constexpr std::size_t ARGV_PATTERN_MAX = 63;
inline constexpr std::size_t ARGV_PATTERN_SLOT_COUNT = 16;
inline constexpr std::size_t ARGV_PATTERN_SLOT_SIZE = 64;

using ArgvPatternTable = std::array<std::uint8_t, ARGV_PATTERN_SLOT_COUNT * ARGV_PATTERN_SLOT_SIZE>;

struct ArgvPatternError {
    enum class Kind { Empty, TooShort, TooLong, TooMany };
    Kind kind = Kind::Empty;
    std::string pattern;
    std::size_t length = 0;  // TooShort/TooLong: pattern bytes; TooMany: count
    std::size_t bound = 0;   // minimum, maximum or maximum count
    bool operator==(const ArgvPatternError&) const = default;
};

std::string fmt_argv_pattern_error(const ArgvPatternError& e);

Expected<ArgvPatternTable, ArgvPatternError> validate_argv_patterns(std::span<const std::string> patterns);

// Writes all 16 slots in order (empty ones too, so removed patterns vanish);
// the first failing write ends it with the map error text.
Expected<void, std::string> apply_argv_patterns(const bpf::MapHandle& map, const ArgvPatternTable& table);

// Plain byte-substring search; NUL separators of the command line count.
bool argv_matches_any(std::span<const std::string> patterns, std::string_view data);

}  // namespace korvane::fs_lsm
