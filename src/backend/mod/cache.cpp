#include "backend/mod/cache.hpp"

#include <time.h>

#include <cstring>
#include <algorithm>
#include <random>

#include "backend/fs_lsm/siphash.hpp"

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

ConnectionCache::Instant ConnectionCache::coarse_now() {
    // CLOCK_MONOTONIC_COARSE counts from the same origin as steady_clock
    // (CLOCK_MONOTONIC) and never goes back.
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Clock::now();
    return Instant(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                std::chrono::nanoseconds(ts.tv_nsec)));
}

std::size_t ConnectionCache::hash(const ConnectionKey& k) const {
    std::uint64_t m[3];
    std::memcpy(&m[0], k.address.raw().data(), 8);
    std::memcpy(&m[1], k.address.raw().data() + 8, 8);
    m[2] = std::uint64_t(k.port) | std::uint64_t(k.address.is_v6()) << 16 | std::uint64_t(k.is_tcp) << 17;
    if (!k.name) return siphash13_3w(k0_, k1_, m);
    // Names come from the packets: keyed hashing keeps their slots unpredictable.
    fs_lsm::SipHasher<1, 3> h(k0_, k1_);
    h.write_u64(m[0]);
    h.write_u64(m[1]);
    h.write_u64(m[2] | std::uint64_t(1) << 18);
    h.write(*k.name);
    return h.finish();
}

ConnectionCache::ConnectionCache(std::size_t max_entries, std::uint64_t ttl_secs, NowFn now)
    : max_entries_(max_entries),
      ttl_(static_cast<std::chrono::seconds::rep>(ttl_secs > kMaxTtlSecs ? kMaxTtlSecs : ttl_secs)),
      now_(std::move(now)),
      k0_(random_u64()),
      k1_(random_u64()),
      slots_(64) {}

ConnectionCache::Slot* ConnectionCache::find(const ConnectionKey& key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.used) return nullptr;
        if (s.key == key) return &s;
    }
}

void ConnectionCache::insert_new(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(slot.key) & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = slot;
    ++count_;
}

void ConnectionCache::grow_if_needed() {
    // Keep the load at most one half so probes stay short.
    if ((count_ + 1) * 2 <= slots_.size()) return;
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (const Slot& s : old)
        if (s.used) insert_new(s);
}

std::optional<bool> ConnectionCache::lookup_cached_verdict(const ConnectionKey& key) {
    if (!cacheable(key)) return std::nullopt;
    std::lock_guard lk(mu_);
    Slot* s = find(key);
    if (!s) return std::nullopt;
    const Instant now = now_();
    if (!(now < s->expiry)) return std::nullopt;
    s->last_used = now;
    if (s->verdict) s->expiry = now + ttl_;
    return s->verdict;
}

std::vector<ConnectionKey> ConnectionCache::rebuild(const std::function<bool(const Slot&)>& keep, bool trim_lru) {
    std::vector<Slot> live;
    std::vector<ConnectionKey> gone;
    live.reserve(count_);
    for (Slot& s : slots_) {
        if (!s.used) continue;
        if (keep(s))
            live.push_back(std::move(s));
        else if (observer_)
            gone.push_back(std::move(s.key));
    }
    if (trim_lru && live.size() >= max_entries_) {
        // Drop the least recently used tenth.
        const std::size_t n = live.size() / 10;
        std::nth_element(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n), live.end(),
                         [](const Slot& a, const Slot& b) { return a.last_used < b.last_used; });
        for (std::size_t i = 0; i < n && observer_; ++i) gone.push_back(std::move(live[i].key));
        live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
    for (const Slot& s : live) insert_new(s);
    return gone;
}

void ConnectionCache::notify_removed(std::vector<ConnectionKey> keys) const {
    if (observer_ && !keys.empty()) observer_->removed(keys);
}

void ConnectionCache::store_cached_verdict(const ConnectionKey& key, bool verdict) {
    if (!cacheable(key)) return;
    std::vector<ConnectionKey> gone;
    {
        std::lock_guard lk(mu_);
        const Instant now = now_();
        if (Slot* s = find(key)) {
            s->expiry = now + ttl_;
            s->last_used = now;
            s->verdict = verdict;
        } else {
            // A full cache first drops its expired entries, then its least recently used tenth.
            if (count_ >= max_entries_) gone = rebuild([now](const Slot& s) { return now < s.expiry; }, true);
            grow_if_needed();
            insert_new(Slot{key, true, verdict, now + ttl_, now});
        }
        if (observer_) observer_->stored(key, verdict);
    }
    notify_removed(std::move(gone));
}

void ConnectionCache::clear() {
    std::vector<ConnectionKey> gone;
    {
        std::lock_guard lk(mu_);
        gone = rebuild([](const Slot&) { return false; }, false);
    }
    notify_removed(std::move(gone));
}

void ConnectionCache::remove_expired() {
    std::vector<ConnectionKey> gone;
    {
        std::lock_guard lk(mu_);
        if (count_ == 0) return;
        const Instant now = now_();
        bool any = false;
        for (const Slot& s : slots_) any = any || (s.used && !(now < s.expiry));
        if (!any) return;
        gone = rebuild([now](const Slot& s) { return now < s.expiry; }, false);
    }
    notify_removed(std::move(gone));
}

std::size_t ConnectionCache::size() const {
    std::lock_guard lk(mu_);
    return count_;
}

}  // namespace korvane::backend
