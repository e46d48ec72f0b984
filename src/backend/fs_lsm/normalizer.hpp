#pragma once
// Turns the destination pattern of a file rule into the exact path or the
// directory prefix that the kernel maps hold.

#include <cstddef>
#include <string>

#include "config/types.hpp"
#include "util/expected.hpp"

namespace korvane::fs_lsm {

// Longest accepted pattern body; keeps headroom under the 256-byte map keys.
inline constexpr std::size_t MAX_PATTERN_LEN = 200;

enum class PathKind : std::uint8_t { Exact = 0, Prefix = 1 };

struct NormalizedPath {
    PathKind kind = PathKind::Exact;
    Policy action = Policy::Allow;
    std::string path;  // begins with '/'; ends with '/' exactly for Prefix
    bool operator==(const NormalizedPath&) const = default;
};

struct PathPatternError {
    enum class Kind {
        Empty,
        NotAbsolute,
        TooLong,
        ContainsNul,
        Backslash,
        EmbeddedStar,
        QuestionMark,
        Bracket,
        Traversal,
        DoubleSlash,
    };
    PathPatternError(Kind k = Kind::Empty, std::string pat = {}, std::size_t lim = MAX_PATTERN_LEN)
        : kind(k), pattern(std::move(pat)), limit(lim) {}
    Kind kind = Kind::Empty;
    std::string pattern;  // NotAbsolute only
    std::size_t limit = MAX_PATTERN_LEN;  // TooLong only
    bool operator==(const PathPatternError&) const = default;
};

std::string fmt_path_pattern_error(const PathPatternError& e);

// Reads only destination_pattern and action of the rule.
Expected<NormalizedPath, PathPatternError> normalize_path_pattern(const LocalRule& rule);

// A file rule for a built-in entry (baseline or target binary).
LocalRule builtin_file_rule(std::string path, Policy action, std::string name);

inline constexpr const char* BASELINE_RULE_NAME = "[builtin] system baseline";
inline constexpr const char* TARGET_RULE_NAME = "[builtin: target] target binary auto-allow";
inline constexpr const char* TARGET_RULE_PREFIX = "[builtin: target] ";

}  // namespace korvane::fs_lsm
