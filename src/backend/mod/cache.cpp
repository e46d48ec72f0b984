#include "backend/mod/cache.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "util/siphash.hpp"

namespace korvane::backend {

namespace {

// Far beyond any configured ttl, and far from the clock's limit.
constexpr std::uint64_t kMaxTtlSecs = 100ULL * 365 * 24 * 3600;

// Slot::meta: the port, the flags, then the verdict and, for a named entry,
// its name's offset in the name arena.
constexpr std::uint64_t kV6 = 1ULL << 16, kTcp = 1ULL << 17, kNamed = 1ULL << 18, kUsed = 1ULL << 19,
                        kAllow = 1ULL << 20;
constexpr std::uint64_t kHashed = 0xffffULL | kV6 | kTcp | kNamed;  // what the hash covers
constexpr std::uint64_t kKeyBits = kHashed | kUsed;                // what a match compares
constexpr int kNameShift = 32;
constexpr std::size_t kNameUnit = 8;

// The key's hash: an IPv4 key is one word (address, port, flags), an IPv6
// key three; the input length that SipHash mixes in keeps them apart.
inline std::uint64_t key_hash(std::uint64_t k0, std::uint64_t k1, const std::uint64_t (&addr)[2], std::uint64_t meta,
                              std::string_view name) {
    SipHasher13 h(k0, k1);
    if (meta & kV6) {
        h.write_u64(addr[0]);
        h.write_u64(addr[1]);
        h.write_u64(meta & kHashed);
    } else {
        std::uint32_t v4;
        std::memcpy(&v4, addr, 4);
        h.write_u64(v4 | (meta & kHashed) << 32);
    }
    if (meta & kNamed) {
        // Whole words in the host's byte order: the seed is per process anyway.
        const std::size_t whole = name.size() & ~std::size_t(7);
        for (std::size_t i = 0; i < whole; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, name.data() + i, 8);
            h.write_u64(w);
        }
        h.write(name.substr(whole));
    }
    return h.finish();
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

ConnectionCache::Probe ConnectionCache::probe_of(const ConnectionKeyView& k) const {
    Probe q;
    std::memcpy(q.addr, k.address.raw().data(), 16);
    q.meta = k.port | (k.address.is_v6() ? kV6 : 0) | (k.is_tcp ? kTcp : 0) | (k.name ? kNamed : 0) | kUsed;
    // Names come from the packets: keyed hashing keeps their slots unpredictable.
    q.hash = key_hash(k0_, k1_, q.addr, q.meta, k.name.value_or(std::string_view()));
    return q;
}

std::uint64_t ConnectionCache::hash_of(const Slot& s) const {
    return key_hash(k0_, k1_, s.addr, s.meta, name_of(s));
}

std::string_view ConnectionCache::name_of(const Slot& s) const {
    if (!(s.meta & kNamed)) return {};
    const char* rec = names_.data() + (s.meta >> kNameShift) * kNameUnit;
    std::uint32_t len;
    std::memcpy(&len, rec, 4);
    return {rec + 4, len};
}

ConnectionKey ConnectionCache::key_of(const Slot& s) const {
    ConnectionKey k;
    k.port = static_cast<std::uint16_t>(s.meta);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.addr);
    k.address = (s.meta & kV6) ? protocol::IpAddr::v6(bytes) : protocol::IpAddr::v4(bytes);
    k.is_tcp = (s.meta & kTcp) != 0;
    if (s.meta & kNamed) k.name = std::string(name_of(s));
    return k;
}

bool ConnectionCache::append_name(std::vector<char>& arena, std::string_view name, Slot& s) {
    const std::size_t at = arena.size();
    if (name.size() > UINT32_MAX || at / kNameUnit > UINT32_MAX) return false;
    const std::uint32_t len = static_cast<std::uint32_t>(name.size());
    const std::size_t rec = (4 + name.size() + kNameUnit - 1) / kNameUnit * kNameUnit;
    arena.resize(at + rec);
    std::memcpy(arena.data() + at, &len, 4);
    std::memcpy(arena.data() + at + 4, name.data(), name.size());
    s.meta = (s.meta & ((1ULL << kNameShift) - 1)) | std::uint64_t(at / kNameUnit) << kNameShift;
    return true;
}

ConnectionCache::ConnectionCache(std::size_t max_entries, std::uint64_t ttl_secs, NowFn now)
    : max_entries_(max_entries),
      ttl_(static_cast<std::chrono::seconds::rep>(ttl_secs > kMaxTtlSecs ? kMaxTtlSecs : ttl_secs)),
      now_(std::move(now)),
      k0_(random_u64()),
      k1_(random_u64()),
      slots_(64) {}

ConnectionCache::Slot* ConnectionCache::find(const Probe& q, std::string_view name) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = q.hash & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!(s.meta & kUsed)) return nullptr;
        if (((s.meta ^ q.meta) & kKeyBits) == 0 && s.addr[0] == q.addr[0] && s.addr[1] == q.addr[1] &&
            (!(q.meta & kNamed) || name_of(s) == name))
            return &s;
    }
}

void ConnectionCache::insert_new(std::uint64_t hash, const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].meta & kUsed) i = (i + 1) & mask;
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
        if (s.meta & kUsed) insert_new(hash_of(s), s);
}

std::optional<bool> ConnectionCache::lookup_cached_verdict(const ConnectionKeyView& key) {
    if (!cacheable(key)) return std::nullopt;
    const Probe q = probe_of(key);
    std::lock_guard lk(mu_);
    Slot* s = find(q, key.name.value_or(std::string_view()));
    if (!s) return std::nullopt;
    const Instant now = now_();
    if (!(now < s->expiry)) return std::nullopt;
    s->last_used = now;
    const bool allow = (s->meta & kAllow) != 0;
    if (allow) s->expiry = now + ttl_;
    return allow;
}

std::vector<ConnectionKey> ConnectionCache::rebuild(const std::function<bool(const Slot&)>& keep, bool trim_lru) {
    std::vector<Slot> live;
    std::vector<ConnectionKey> gone;
    live.reserve(count_);
    for (const Slot& s : slots_) {
        if (!(s.meta & kUsed)) continue;
        if (keep(s))
            live.push_back(s);
        else if (observer_)
            gone.push_back(key_of(s));
    }
    if (trim_lru && live.size() >= max_entries_) {
        // Drop the least recently used tenth.
        const std::size_t n = live.size() / 10;
        std::nth_element(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n), live.end(),
                         [](const Slot& a, const Slot& b) { return a.last_used < b.last_used; });
        for (std::size_t i = 0; i < n && observer_; ++i) gone.push_back(key_of(live[i]));
        live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
    // Pack the names of the entries kept; an offset fits as it did before.
    std::vector<char> names;
    for (Slot& s : live)
        if (s.meta & kNamed) append_name(names, name_of(s), s);
    names_.swap(names);
    for (const Slot& s : live) insert_new(hash_of(s), s);
    return gone;
}

void ConnectionCache::tell_observer(std::uint64_t turn, const std::vector<ConnectionKey>& gone,
                                    const ConnectionKey* stored, bool verdict) {
    // A store and a removal of the same key may race: the cache applies them
    // in one order under mu_, where each takes its turn, and the observer is
    // told in turn order, so the kernel copy applies them in that same order
    // and never keeps an entry the cache has dropped (nor misses one it kept).
    std::unique_lock lk(told_mu_);
    told_cv_.wait(lk, [&] { return told_ == turn; });
    lk.unlock();
    struct Next {
        ConnectionCache& c;
        ~Next() {
            {
                std::lock_guard l(c.told_mu_);
                ++c.told_;
            }
            c.told_cv_.notify_all();
        }
    } next{*this};
    if (!gone.empty()) observer_->removed(gone);
    if (stored) observer_->stored(*stored, verdict);
}

void ConnectionCache::store_cached_verdict(const ConnectionKey& key, bool verdict) {
    if (!cacheable(key)) return;
    const Probe q = probe_of(key);
    std::vector<ConnectionKey> gone;
    bool cached = true;
    std::optional<std::uint64_t> turn;
    {
        std::lock_guard lk(mu_);
        const Instant now = now_();
        if (Slot* s = find(q, key.name ? std::string_view(*key.name) : std::string_view())) {
            s->expiry = now + ttl_;
            s->last_used = now;
            s->meta = (s->meta & ~kAllow) | (verdict ? kAllow : 0);
        } else {
            // A full cache first drops its expired entries, then its least recently used tenth.
            if (count_ >= max_entries_) gone = rebuild([now](const Slot& s) { return now < s.expiry; }, true);
            Slot slot{q.meta | (verdict ? kAllow : 0), {q.addr[0], q.addr[1]}, now + ttl_, now};
            // A name beyond what the arena can address is left out: decided afresh.
            cached = !key.name || append_name(names_, *key.name, slot);
            if (cached) {
                grow_if_needed();
                insert_new(q.hash, slot);
            }
        }
        if (observer_ && (cached || !gone.empty())) turn = take_turn();
    }
    if (turn) tell_observer(*turn, gone, cached ? &key : nullptr, verdict);
}

void ConnectionCache::clear() {
    std::vector<ConnectionKey> gone;
    std::optional<std::uint64_t> turn;
    {
        std::lock_guard lk(mu_);
        gone = rebuild([](const Slot&) { return false; }, false);
        if (!gone.empty()) turn = take_turn();
    }
    if (turn) tell_observer(*turn, gone, nullptr, false);
}

void ConnectionCache::remove_expired() {
    std::vector<ConnectionKey> gone;
    std::optional<std::uint64_t> turn;
    {
        std::lock_guard lk(mu_);
        if (count_ == 0) return;
        const Instant now = now_();
        bool any = false;
        for (const Slot& s : slots_) any = any || ((s.meta & kUsed) && !(now < s.expiry));
        if (!any) return;
        gone = rebuild([now](const Slot& s) { return now < s.expiry; }, false);
        if (!gone.empty()) turn = take_turn();
    }
    if (turn) tell_observer(*turn, gone, nullptr, false);
}

std::size_t ConnectionCache::size() const {
    std::lock_guard lk(mu_);
    return count_;
}

}  // namespace korvane::backend
