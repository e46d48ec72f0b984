#pragma once
// An index over the destination patterns of a rule list, so that a decision
// tries only the rules whose pattern can match instead of walking them all.
//
// Every pattern lands in exactly one place: "*" in the match-all list; a
// pattern with one '*' under the longer of its two literal parts (the part
// before the star in the prefix table, the part after it in the suffix
// table); any other pattern (no star, or a second star, which leaves only
// the literal comparison) in the exact table. Keys are ASCII-lower-cased.
// A lookup yields a superset of the matching rules, in rule order; the
// caller still applies pattern_matches and the rule's other tests, so the
// outcome is exactly that of walking the whole list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane_client/rule.hpp"

namespace korvane {

class RuleIndex {
public:
    RuleIndex() = default;
    // Positions refer to `rules`; rules that govern no network access are left out.
    explicit RuleIndex(const std::vector<Rule>& rules);

    // Calls visit(position) for each candidate rule in ascending position
    // until visit returns true; returns whether it did.
    template <class Visit>
    bool for_each_candidate(std::string_view value, Visit&& visit) const {
        std::vector<std::span<const std::uint32_t>> lists;
        candidate_lists(value, lists);
        for (;;) {
            std::span<const std::uint32_t>* next = nullptr;
            for (auto& l : lists)
                if (!l.empty() && (next == nullptr || l.front() < next->front())) next = &l;
            if (next == nullptr) return false;
            const std::uint32_t pos = next->front();
            *next = next->subspan(1);
            if (visit(static_cast<std::size_t>(pos))) return true;
        }
    }

    // Each list ascending; no position appears twice across them.
    void candidate_lists(std::string_view value, std::vector<std::span<const std::uint32_t>>& out) const;

private:
    struct Key {
        std::uint64_t hash = 0;
        std::uint32_t length = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    using Table = std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash>;

    std::uint64_t step(std::uint64_t h, char c) const;

    // The hash base is drawn per index, so that no value can be crafted in
    // advance to collide with a key (a collision only adds a candidate).
    std::uint64_t base_ = 0;
    std::vector<std::uint32_t> match_all_;
    Table exact_, prefixes_, suffixes_;
    // Distinct key lengths of the prefix and suffix tables, ascending.
    std::vector<std::uint32_t> prefix_lengths_, suffix_lengths_;
};

// The destination patterns of the network rules in the canonical form names
// are compared in (a pattern "example.com." matches "example.com", one
// "bücher.test" matches "xn--bcher-kva.test").
RuleCache with_canonical_patterns(RuleCache cache);

// A rule cache with the index built over its rules; immutable once made.
struct IndexedRules {
    explicit IndexedRules(RuleCache c) : cache(with_canonical_patterns(std::move(c))), index(cache.rules) {}
    RuleCache cache;
    RuleIndex index;
};

}  // namespace korvane
