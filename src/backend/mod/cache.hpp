#pragma once
// Verdicts of recent destinations, so that new connections to a decided
// destination are answered without a decision. A verdict decided by a name
// is kept under address, port, transport and that name, and serves only
// connections carrying the same name; one decided without a name is kept
// under address, port and transport. A hit on an allowed destination
// refreshes its expiry; a denied destination still expires ttl after its
// decision, so that clients retrying it see rule changes and approvals. A
// full cache gives up its least recently used entries; a rule change empties
// it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ip_addr.hpp"

namespace korvane::backend {

struct ConnectionKey {
    std::uint16_t port = 0;
    protocol::IpAddr address;
    bool is_tcp = false;
    std::optional<std::string> name;  // set when a name decided the verdict
    bool operator==(const ConnectionKey&) const = default;
};

// A key as a look-up reads it: the name borrowed from the packet, so that a
// look-up allocates nothing.
struct ConnectionKeyView {
    ConnectionKeyView(const ConnectionKey& k)  // NOLINT: a key reads as its view
        : port(k.port), address(k.address), is_tcp(k.is_tcp) {
        if (k.name) name = *k.name;
    }
    ConnectionKeyView(std::uint16_t p, const protocol::IpAddr& a, bool tcp,
                      std::optional<std::string_view> n = std::nullopt)
        : port(p), address(a), is_tcp(tcp), name(n) {}

    std::uint16_t port = 0;
    protocol::IpAddr address;
    bool is_tcp = false;
    std::optional<std::string_view> name;
};

// Told of what enters and leaves the cache (a kernel copy of it): `stored`
// with an entry stored or replaced, `removed` with the keys of entries that
// expired, were evicted or were cleared. Both are called after the cache's
// lock is released, one change at a time and in the order the cache made
// the changes, so that the copy ends up holding what the cache holds. An
// observer must not change the cache.
class CacheObserver {
public:
    virtual ~CacheObserver() = default;
    virtual void stored(const ConnectionKey& key, bool verdict) = 0;
    virtual void removed(const std::vector<ConnectionKey>& keys) = 0;
};

class ConnectionCache {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;
    using NowFn = std::function<Instant()>;

    // The monotonic clock at its coarse resolution (a few milliseconds), which
    // is ample for expiries in whole seconds and much cheaper to read.
    static Instant coarse_now();

    // ttl_secs is clamped so that now + ttl stays inside the clock's range.
    ConnectionCache(std::size_t max_entries, std::uint64_t ttl_secs, NowFn now = &coarse_now);

    // DNS (port 53, TCP or UDP) is decided per query by its name, so it is
    // never cached: lookups miss and stores do nothing.
    static bool cacheable(const ConnectionKeyView& key) { return key.port != 53; }

    // The verdict while the entry is live (now strictly before its expiry).
    // A hit marks the entry used and, for an allow, moves its expiry to
    // now + ttl. An expired entry counts as absent and stays in place.
    std::optional<bool> lookup_cached_verdict(const ConnectionKeyView& key);

    // Inserts or replaces with expiry now + ttl. A full cache first drops its
    // expired entries, then, if still full, the least recently used tenth.
    void store_cached_verdict(const ConnectionKey& key, bool verdict);

    // Empties the cache (the rules changed).
    void clear();
    // Removes the entries whose expiry has passed (for observers that must
    // not keep an expired verdict).
    void remove_expired();
    // At most one observer; set before the cache is used by other threads.
    void set_observer(std::shared_ptr<CacheObserver> observer) { observer_ = std::move(observer); }

    std::size_t size() const;
    std::size_t max_entries() const { return max_entries_; }
    std::chrono::seconds ttl() const { return ttl_; }

private:
    // Open addressing with linear probing; entries leave only when the table
    // is rebuilt, so no tombstones are needed. A slot is five words with the
    // key packed into the first three, so that a lookup reads one slot and
    // compares words; a name is kept out of line in `names_`, so that it
    // does not widen every slot of a table mostly holding name-less entries.
    struct Slot {
        std::uint64_t meta = 0;  // port, flags, verdict, name offset; 0 when free
        std::uint64_t addr[2] = {};
        Instant expiry{};
        Instant last_used{};
    };
    // A key in slot form with its hash, computed before the lock is taken.
    struct Probe {
        std::uint64_t meta;
        std::uint64_t addr[2];
        std::uint64_t hash;
    };

    Probe probe_of(const ConnectionKeyView& key) const;
    std::uint64_t hash_of(const Slot& s) const;
    std::string_view name_of(const Slot& s) const;
    ConnectionKey key_of(const Slot& s) const;
    Slot* find(const Probe& q, std::string_view name);
    // Appends a name record to `arena` and points `s` at it; false when the
    // arena cannot address more.
    static bool append_name(std::vector<char>& arena, std::string_view name, Slot& s);
    void insert_new(std::uint64_t hash, const Slot& slot);
    void grow_if_needed();
    // Rebuilds the table from the entries `keep` accepts; returns the others.
    std::vector<ConnectionKey> rebuild(const std::function<bool(const Slot&)>& keep, bool trim_lru);
    // The place of a change in the observer's order: taken under mu_ by a
    // change the observer is to be told of, then handed to tell_observer.
    std::uint64_t take_turn() { return next_turn_++; }
    // Waits until the changes before `turn` were told, then tells the
    // observer of this one (`gone` first, then the store, if any).
    void tell_observer(std::uint64_t turn, const std::vector<ConnectionKey>& gone, const ConnectionKey* stored,
                       bool verdict);

    const std::size_t max_entries_;
    const std::chrono::seconds ttl_;
    const NowFn now_;
    const std::uint64_t k0_, k1_;  // hash seed
    mutable std::mutex mu_;
    std::vector<Slot> slots_;  // size is a power of two
    std::size_t count_ = 0;
    // Names of the named entries, each a 4-byte length and the text, at an
    // offset of 8-byte units. Entries leave only by a rebuild, which packs
    // it again, so it holds only live names.
    std::vector<char> names_;
    std::shared_ptr<CacheObserver> observer_;
    std::uint64_t next_turn_ = 0;  // under mu_
    // The observer is told outside mu_; these keep its calls in the order of the changes.
    std::mutex told_mu_;
    std::condition_variable told_cv_;
    std::uint64_t told_ = 0;  // under told_mu_: the turn to tell next
};

}  // namespace korvane::backend
