/*
 * Compiles the optional baseline, the target binaries and the file rules into two path-to-action
 * maps, and hashes policies and targeting settings into 64-bit fingerprints. compile_file_policy
 * normalizes every entry with normalize_path_pattern. Baseline and target entries go through
 * insert_normalized_rule, where the last write wins. Rules go through a claim table that only
 * rules consult, so a rule always overrides a builtin entry. The fingerprint functions sort before
 * hashing, so neither map iteration order nor the order of listed targets, cgroups and argv
 * patterns changes the result. compare_path_components supplies the order for the targets.
 */
#include "backend/fs_lsm/policy.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "backend/fs_lsm/baseline.hpp"
#include "util/siphash.hpp"
#include "util/debug_quote.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace korvane::fs_lsm {

// Only InvalidDenyRule quotes the offending pattern. For TooLarge, e.prefixes selects which map's
// count and limit are reported.
std::string fmt_policy_compile_error(const PolicyCompileError& e) {
    switch (e.kind) {
        case PolicyCompileError::Kind::Baseline:
            return "baseline rule failed normalization (this is a build-time bug in fs_lsm, not a config error): " +
                   fmt_path_pattern_error(e.error);
        case PolicyCompileError::Kind::InvalidRule:
            return fmt::format("rule {} ({}): {}", e.index, e.name, fmt_path_pattern_error(e.error));
        case PolicyCompileError::Kind::InvalidDenyRule:
            return fmt::format("deny rule {} ({}) has an invalid pattern {}: {}", e.index, e.name,
                               debug_quote(e.pattern), fmt_path_pattern_error(e.error));
        case PolicyCompileError::Kind::TooLarge:
            return e.prefixes
                       ? fmt::format("compiled policy has {} prefix entries, more than the {} a prefix trie holds",
                                     e.count, e.limit)
                       : fmt::format("compiled policy has {} exact paths, more than the {} fs_exact_paths holds",
                                     e.count, e.limit);
    }
    return "policy error";
}

void insert_normalized_rule(const NormalizedPath& np, std::unordered_map<std::string, Policy>& exact,
                            std::unordered_map<std::string, Policy>& prefixes) {
    // An exact path writes only the exact map, and a later call on the same key overwrites it.
    if (np.kind == PathKind::Exact) {
        exact[np.path] = np.action;
        return;
    }
    prefixes[np.path] = np.action;
    // The prefix "/etc/" also sets the exact entry "/etc" to the same action. The root prefix "/"
    // has no such directory entry.
    if (np.path.size() > 1) exact[np.path.substr(0, np.path.size() - 1)] = np.action;
}

namespace {

// Keys already claimed by a rule, with the claiming rule's priority.
using Claims = std::unordered_map<std::string, std::int32_t>;

void claim(std::unordered_map<std::string, Policy>& map, Claims& claims, const std::string& key, Policy action,
           std::int32_t priority) {
    // A key with no claim is taken even if the map already holds a baseline or target value for
    // it. An existing claim is replaced only by a strictly higher priority: priority 5 then 10
    // gives 10, while 10 then 10 keeps the first.
    auto it = claims.find(key);
    if (it != claims.end() && it->second >= priority) return;
    claims[key] = priority;
    map[key] = action;
}

void insert_rule_by_priority(const NormalizedPath& np, std::int32_t priority, FilePolicy& policy,
                             Claims& exact_claims, Claims& prefix_claims) {
    if (np.kind == PathKind::Exact) {
        claim(policy.exact, exact_claims, np.path, np.action, priority);
        return;
    }
    // The prefix and its directory's exact entry are claimed separately. A "/var/" rule at
    // priority 1 can therefore lose the exact "/var" to an exact rule at priority 3 and still keep
    // the prefix.
    claim(policy.prefixes, prefix_claims, np.path, np.action, priority);
    if (np.path.size() > 1)
        claim(policy.exact, exact_claims, np.path.substr(0, np.path.size() - 1), np.action, priority);
}

}  // namespace

Expected<FilePolicy, PolicyCompileError> compile_file_policy(std::span<const LocalRule> rules,
                                                             std::span<const std::string> target_binaries,
                                                             bool system_baseline,
                                                             std::vector<PolicyCompileError>* skipped) {
    FilePolicy policy;
    // The baseline goes in first, and any normalization failure aborts the whole compile.
    if (system_baseline) {
        for (const auto& [path, action] : system_baseline_rules()) {
            auto np = normalize_path_pattern(builtin_file_rule(path, action, BASELINE_RULE_NAME));
            if (!np) {
                PolicyCompileError e;
                e.kind = PolicyCompileError::Kind::Baseline;
                e.error = np.error();
                return Unexpected(std::move(e));
            }
            insert_normalized_rule(*np, policy.exact, policy.prefixes);
        }
    }
    for (const auto& target : target_binaries) {
        // A target that is not valid UTF-8 is dropped without an entry in skipped.
        if (!utf8::is_valid(target)) continue;
        auto np = normalize_path_pattern(builtin_file_rule(target, Policy::Allow, TARGET_RULE_NAME));
        if (!np) {
            if (skipped) {
                PolicyCompileError e;
                e.kind = PolicyCompileError::Kind::InvalidRule;
                // Index 0 together with the TARGET_RULE_PREFIX name tells a skipped target apart
                // from rule 0.
                e.index = 0;
                e.name = std::string(TARGET_RULE_PREFIX) + target;
                e.error = np.error();
                skipped->push_back(std::move(e));
            }
            continue;
        }
        insert_normalized_rule(*np, policy.exact, policy.prefixes);
    }
    // The claim tables start empty here, so baseline and target entries never compete by priority.
    Claims exact_claims, prefix_claims;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const LocalRule& rule = rules[i];
        // Only active rules whose access_type is "file" take part. index i still counts every rule
        // in the list.
        if (!rule.is_active || rule.access_type != "file") continue;
        auto np = normalize_path_pattern(rule);
        if (!np && rule.action == Policy::Deny) {
            PolicyCompileError e;
            e.kind = PolicyCompileError::Kind::InvalidDenyRule;
            e.index = i;
            e.name = rule.name;
            e.pattern = rule.destination_pattern;
            e.error = np.error();
            return Unexpected(std::move(e));
        }
        // Any action other than Deny with a bad pattern is left out, and it is reported only when
        // skipped is given.
        if (!np) {
            if (skipped) {
                PolicyCompileError e;
                e.kind = PolicyCompileError::Kind::InvalidRule;
                e.index = i;
                e.name = rule.name;
                e.error = np.error();
                skipped->push_back(std::move(e));
            }
            continue;
        }
        insert_rule_by_priority(*np, rule.priority, policy, exact_claims, prefix_claims);
    }
    // Capacity is checked after merging, and it counts the exact entries that prefixes add. If
    // both maps overflow, the exact map is reported: 2100 exact entries and 1100 prefixes give
    // count 2100 and limit 2048.
    if (policy.exact.size() > POLICY_EXACT_CAPACITY || policy.prefixes.size() > POLICY_PREFIX_CAPACITY) {
        PolicyCompileError e;
        e.kind = PolicyCompileError::Kind::TooLarge;
        e.prefixes = policy.exact.size() <= POLICY_EXACT_CAPACITY;
        e.count = e.prefixes ? policy.prefixes.size() : policy.exact.size();
        e.limit = e.prefixes ? POLICY_PREFIX_CAPACITY : POLICY_EXACT_CAPACITY;
        return Unexpected(std::move(e));
    }
    return policy;
}

void warn_skipped_file_rules(const std::vector<PolicyCompileError>& skipped) {
    // An empty list returns before any logger lookup.
    if (skipped.empty()) return;
    auto log = log::get("backend::fs_lsm::backend");
    for (const auto& e : skipped)
        log->warn("fs_lsm: skipping invalid file rule: {}", fmt_policy_compile_error(e));
}

namespace {

// Entries are hashed in sorted key order, so unordered_map iteration order cannot change the hash.
// Each key's length is written before its bytes.
void hash_sorted_map(SipHasher13& h, const std::unordered_map<std::string, Policy>& map) {
    std::vector<const std::pair<const std::string, Policy>*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
        h.write_u64(e->first.size());
        h.write(e->first);
        h.write_u8(static_cast<std::uint8_t>(e->second));
    }
}

enum class Comp { Root = 0, Cur = 1, Parent = 2, Normal = 3 };

// Splits p into typed components. For example, "/a//./b/" gives Root, a, b; "./a" gives Cur, a;
// "a/../b" gives a, Parent, b; and "" gives nothing. Empty pieces are dropped, and "." survives
// only as the first piece of a relative path.
std::vector<std::pair<Comp, std::string_view>> components(std::string_view p) {
    std::vector<std::pair<Comp, std::string_view>> out;
    bool absolute = !p.empty() && p.front() == '/';
    if (absolute) out.emplace_back(Comp::Root, std::string_view{});
    std::size_t i = 0;
    bool first = true;
    // The bound includes size, so the piece after the last '/' is still read. Setting i to j + 1
    // past the end stops the loop.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view piece = p.substr(i, j - i);
        if (!piece.empty()) {
            if (piece == ".") {
                if (first && !absolute) out.emplace_back(Comp::Cur, piece);
            } else if (piece == "..") {
                out.emplace_back(Comp::Parent, piece);
            } else {
                out.emplace_back(Comp::Normal, piece);
            }
            first = false;
        } else if (i == 0 && !absolute) {
            first = false;
        }
        i = j + 1;
    }
    return out;
}

// Hashes the bytes of each non-empty component and folds their lengths into c. Empty pieces and a
// "." right after a '/' are skipped. Tracing "/a//./b/" writes "a" and then "b" with lengths 1 and
// 1, exactly as "/a/b" does.
void hash_path(SipHasher13& h, std::string_view bytes) {
    std::uint64_t c = 0;
    std::size_t s = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '/') continue;
        if (i > s) {
            h.write(bytes.substr(s, i - s));
            // The rotation keeps component boundaries in the hash: "/ab/c" and "/a/bc" write the
            // same bytes "abc" but end with different c values.
            c = std::rotr(c + (i - s), 2);
        }
        s = i + 1;
        std::string_view rest = bytes.substr(s);
        if (rest == "." || rest.starts_with("./")) s += 1;
    }
    if (s < bytes.size()) {
        h.write(bytes.substr(s));
        c = std::rotr(c + (bytes.size() - s), 2);
    }
    h.write_u64(c);
}

// Sorts its own copy bytewise, writes the count, and follows each string with a 0xFF byte so that
// neighbouring strings stay separate.
void hash_sorted_strings(SipHasher13& h, std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    h.write_u64(v.size());
    for (const auto& s : v) {
        h.write(s);
        h.write_u8(0xFF);
    }
}

}  // namespace

int compare_path_components(std::string_view a, std::string_view b) {
    auto ca = components(a);
    auto cb = components(b);
    // Component kinds order by their enum values, and names compare bytewise. When one list is a
    // prefix of the other, the shorter one sorts first: "/a" against "/a/b" gives -1.
    std::size_t n = std::min(ca.size(), cb.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (ca[i].first != cb[i].first) return ca[i].first < cb[i].first ? -1 : 1;
        if (ca[i].first == Comp::Normal) {
            int r = ca[i].second.compare(cb[i].second);
            if (r != 0) return r < 0 ? -1 : 1;
        }
    }
    if (ca.size() == cb.size()) return 0;
    return ca.size() < cb.size() ? -1 : 1;
}

std::uint64_t policy_fingerprint(const FilePolicy& policy) {
    SipHasher13 h;
    // The exact map is hashed before the prefixes, so moving an entry from one map to the other
    // changes the fingerprint.
    hash_sorted_map(h, policy.exact);
    hash_sorted_map(h, policy.prefixes);
    return h.finish();
}

std::uint64_t targeting_fingerprint(const TargetingConfig& targeting) {
    SipHasher13 h;
    std::vector<std::string> bins = targeting.target_binaries;
    // stable_sort by component order means that reordering the targets, or spelling one as
    // "/usr/bin//x/" instead of "/usr/bin/x", gives the same fingerprint.
    std::stable_sort(bins.begin(), bins.end(),
                     [](const std::string& a, const std::string& b) { return compare_path_components(a, b) < 0; });
    h.write_u64(bins.size());
    for (const auto& b : bins) hash_path(h, b);
    hash_sorted_strings(h, targeting.target_cgroups);
    hash_sorted_strings(h, targeting.target_argv_patterns);
    return h.finish();
}

}  // namespace korvane::fs_lsm
