#pragma once
// The compiled path policy of confined processes: an exact-path map and a
// directory-prefix map, built from the system baseline, the target binaries
// and the active file rules. Pure functions; the callers write the result
// into the kernel maps.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/fs_lsm/normalizer.hpp"
#include "config/types.hpp"
#include "util/expected.hpp"

namespace korvane::fs_lsm {

// Capacities of fs_exact_paths and of each prefix trie.
inline constexpr std::size_t POLICY_EXACT_CAPACITY = 2048;
inline constexpr std::size_t POLICY_PREFIX_CAPACITY = 1024;

struct FilePolicy {
    std::unordered_map<std::string, Policy> exact;
    std::unordered_map<std::string, Policy> prefixes;  // keys end in '/'
    bool operator==(const FilePolicy&) const = default;
};

struct PolicyCompileError {
    enum class Kind { Baseline, InvalidRule, InvalidDenyRule, TooLarge };
    Kind kind = Kind::InvalidRule;
    std::size_t index = 0;          // InvalidRule, InvalidDenyRule: position in the rule list (0 for a target binary)
    std::string name;               // InvalidRule, InvalidDenyRule: rule name
    std::string pattern;            // InvalidDenyRule
    PathPatternError error;         // Baseline, InvalidRule
    bool prefixes = false;          // TooLarge: which map overflows
    std::size_t count = 0;          // TooLarge
    std::size_t limit = 0;          // TooLarge
};

std::string fmt_policy_compile_error(const PolicyCompileError& e);

// Last insertion wins in either map; a prefix also sets its directory's exact
// entry (except the root prefix).
void insert_normalized_rule(const NormalizedPath& np, std::unordered_map<std::string, Policy>& exact,
                            std::unordered_map<std::string, Policy>& prefixes);

// Compiles baseline (when enabled), target binaries (each may open its own
// program file) and active "file" rules. Among the rules, the one of highest
// priority wins a path (equal priority: the earlier one); a rule always wins
// over a baseline or target entry. An allow rule or target whose pattern is
// invalid is left out and reported in `skipped` (when given). A deny rule
// whose pattern is invalid fails the whole policy: leaving it out would hand
// its paths to a broader allow. Fails as well for a broken baseline and for a
// policy larger than the kernel maps, so that nothing oversized reaches the
// kernel.
Expected<FilePolicy, PolicyCompileError> compile_file_policy(std::span<const LocalRule> rules,
                                                             std::span<const std::string> target_binaries,
                                                             bool system_baseline,
                                                             std::vector<PolicyCompileError>* skipped = nullptr);

// One WARN per rule left out of a compile, naming the rule; callers log them
// when they write the policy to the kernel, not on every unchanged recompile.
void warn_skipped_file_rules(const std::vector<PolicyCompileError>& skipped);

std::uint64_t policy_fingerprint(const FilePolicy& policy);
std::uint64_t targeting_fingerprint(const TargetingConfig& targeting);

// Component-wise path comparison (root < "." < ".." < names; repeated '/',
// interior "." and a trailing '/' do not count).
int compare_path_components(std::string_view a, std::string_view b);

}  // namespace korvane::fs_lsm
