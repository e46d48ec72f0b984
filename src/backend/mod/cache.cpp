#include "backend/mod/cache.hpp"

#include <cstring>
#include <random>

namespace korvane::backend {

namespace {

// Far beyond any configured ttl, and far from the clock's limit.
constexpr std::uint64_t kMaxTtlSecs = 100ULL * 365 * 24 * 3600;

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// SipHash-1-3 of three 8-byte words (24 bytes of input).
std::uint64_t siphash13_3w(std::uint64_t k0, std::uint64_t k1, const std::uint64_t (&m)[3]) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    for (std::uint64_t w : m) {
        s.v3 ^= w;
        s.round();
        s.v0 ^= w;
    }
    const std::uint64_t b = std::uint64_t(24) << 56;
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t random_u64() {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
}

}  // namespace

std::size_t ConnectionCache::Hasher::operator()(const ConnectionKey& k) const {
    std::uint64_t m[3];
    std::memcpy(&m[0], k.address.raw().data(), 8);
    std::memcpy(&m[1], k.address.raw().data() + 8, 8);
    m[2] = std::uint64_t(k.port) | std::uint64_t(k.address.is_v6()) << 16 | std::uint64_t(k.is_tcp) << 17;
    return siphash13_3w(k0, k1, m);
}

ConnectionCache::ConnectionCache(std::size_t max_entries, std::uint64_t ttl_secs, NowFn now)
    : max_entries_(max_entries),
      ttl_(static_cast<std::chrono::seconds::rep>(ttl_secs > kMaxTtlSecs ? kMaxTtlSecs : ttl_secs)),
      now_(std::move(now)),
      entries_(16, Hasher{random_u64(), random_u64()}) {}

ConnectionCache::Instant ConnectionCache::expiry_from(Instant now) const { return now + ttl_; }

std::optional<bool> ConnectionCache::lookup_cached_verdict(const ConnectionKey& key) {
    if (!cacheable(key)) return std::nullopt;
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const Instant now = now_();
    if (!(now < it->second.expiry)) return std::nullopt;
    it->second.expiry = expiry_from(now);
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.verdict;
}

void ConnectionCache::make_room(Instant now) {
    while (!lru_.empty()) {
        auto it = entries_.find(lru_.back());
        if (now < it->second.expiry) break;
        entries_.erase(it);
        lru_.pop_back();
    }
    if (entries_.size() < max_entries_) return;
    // Drop the least recently used tenth (which are also the earliest to expire).
    for (std::size_t n = entries_.size() / 10; n > 0; --n) {
        entries_.erase(lru_.back());
        lru_.pop_back();
    }
}

void ConnectionCache::store_cached_verdict(const ConnectionKey& key, bool verdict) {
    if (!cacheable(key)) return;
    std::lock_guard lk(mu_);
    if (entries_.size() >= max_entries_) make_room(now_());
    const Instant expiry = expiry_from(now_());
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second.expiry = expiry;
        it->second.verdict = verdict;
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return;
    }
    lru_.push_front(key);
    entries_.emplace(key, Entry{expiry, verdict, lru_.begin()});
}

std::size_t ConnectionCache::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

}  // namespace korvane::backend
