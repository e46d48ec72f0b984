/*
 * Builds and queries a hash index over the patterns of network rules. The constructor hashes each
 * pattern's literal part with a base drawn at random for this index and files the rule's position
 * under that key. candidate_lists rolls the same hash along the looked-up value, forward for
 * prefixes and the exact name and backward for suffixes. It probes a table only at key lengths
 * that occur in it. Each character is lower-cased before hashing, so lookups ignore ASCII case.
 */
#include "korvane_client/rule_index.hpp"

#include <algorithm>
#include <random>

#include "korvane_client/decision.hpp"
#include "protocol/host_name.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// Polynomial hashing modulo the Mersenne prime 2^61 - 1.
constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    const __uint128_t p = static_cast<__uint128_t>(a) * b;
    // Because 2^61 is congruent to 1 modulo kMod, the high bits of the product can be added onto
    // its low 61 bits.
    std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
    return r >= kMod ? r - kMod : r;
}

void add_length(std::vector<std::uint32_t>& lengths, std::uint32_t n) {
    auto it = std::lower_bound(lengths.begin(), lengths.end(), n);
    // The list stays sorted and distinct, which lets candidate_lists probe each length once, in
    // ascending order.
    if (it == lengths.end() || *it != n) lengths.insert(it, n);
}

}  // namespace

std::size_t RuleIndex::KeyHash::operator()(const Key& k) const {
    std::uint64_t x = k.hash ^ (std::uint64_t{k.length} << 61) ^ (std::uint64_t{k.length} * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
}

std::uint64_t RuleIndex::step(std::uint64_t h, char c) const {
    // One is added to each character, so a zero byte still changes the hash.
    const std::uint64_t r = mul_mod(h, base_) + static_cast<unsigned char>(lower_ascii(c)) + 1;
    return r >= kMod ? r - kMod : r;
}

RuleCache with_canonical_patterns(RuleCache cache) {
    for (Rule& rule : cache.rules) {
        if (!is_network_access_type(rule.access_type)) continue;
        // The readers drop a rule whose pattern cannot be converted; one kept
        // as written still holds non-ASCII text and matches no canonical name.
        if (auto p = protocol::canonical_pattern(rule.destination_pattern)) rule.destination_pattern = std::move(*p);
    }
    return cache;
}

RuleIndex::RuleIndex(const std::vector<Rule>& rules) {
    std::random_device rd;
    const std::uint64_t seed = (std::uint64_t{rd()} << 32) ^ rd();
    // The base lies in [512, kMod - 513].
    base_ = (seed % (kMod - 1024)) + 512;

    auto forward = [&](std::string_view s) {
        std::uint64_t h = 0;
        for (char c : s) h = step(h, c);
        return Key{h, static_cast<std::uint32_t>(s.size())};
    };
    auto backward = [&](std::string_view s) {
        std::uint64_t h = 0;
        // Hashing from the last character matches the direction in which candidate_lists walks the
        // value. A suffix key therefore equals the value's trailing hash of the same length.
        for (auto it = s.rbegin(); it != s.rend(); ++it) h = step(h, *it);
        return Key{h, static_cast<std::uint32_t>(s.size())};
    };

    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!is_network_access_type(rule.access_type)) continue;
        const auto pos = static_cast<std::uint32_t>(i);
        const std::string_view p = rule.destination_pattern;
        if (p == "*") {
            match_all_.push_back(pos);
            continue;
        }
        const std::size_t star = p.find('*');
        if (star == std::string_view::npos || p.find('*', star + 1) != std::string_view::npos) {
            exact_[forward(p)].push_back(pos);
            continue;
        }
        // For "api.*", "api." is the longer part and goes to prefixes_. For "*.example.com",
        // ".example.com" goes to suffixes_. When both parts are the same length, the suffix table
        // is used.
        const std::string_view before = p.substr(0, star), after = p.substr(star + 1);
        if (after.size() >= before.size()) {
            const Key k = backward(after);
            suffixes_[k].push_back(pos);
            add_length(suffix_lengths_, k.length);
        } else {
            const Key k = forward(before);
            prefixes_[k].push_back(pos);
            add_length(prefix_lengths_, k.length);
        }
    }
}

void RuleIndex::candidate_lists(std::string_view value, std::vector<std::span<const std::uint32_t>>& out) const {
    if (!match_all_.empty()) out.emplace_back(match_all_);
    auto take = [&](const Table& table, const Key& k) {
        if (auto it = table.find(k); it != table.end()) out.emplace_back(it->second);
    };

    std::uint64_t h = 0;
    auto want = prefix_lengths_.begin();
    // The loop runs to the end even after the last prefix length, because the exact probe needs
    // the hash of the whole value.
    for (std::size_t i = 0; i < value.size(); ++i) {
        h = step(h, value[i]);
        const auto n = static_cast<std::uint32_t>(i + 1);
        if (want != prefix_lengths_.end() && *want == n) {
            take(prefixes_, Key{h, n});
            ++want;
        }
    }
    // At this point h is the forward hash of the whole value.
    if (!exact_.empty()) take(exact_, Key{h, static_cast<std::uint32_t>(value.size())});

    h = 0;
    want = suffix_lengths_.begin();
    // This loop stops once no suffix length remains, since nothing after it needs the full
    // backward hash.
    for (std::size_t i = 0; i < value.size() && want != suffix_lengths_.end(); ++i) {
        h = step(h, value[value.size() - 1 - i]);
        const auto n = static_cast<std::uint32_t>(i + 1);
        if (*want == n) {
            take(suffixes_, Key{h, n});
            ++want;
        }
    }
}

}  // namespace korvane
