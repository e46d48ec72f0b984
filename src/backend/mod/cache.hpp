#pragma once
// Verdicts of recent connections by destination address, port and transport,
// so that later packets of a decided connection pass without classification
// or decision. A hit on an allowed destination refreshes its expiry, so a
// connection in use keeps its verdict for as long as it is used; a denied
// destination still expires ttl after its decision, so that clients retrying
// it see rule changes and approvals. A full cache gives up its least
// recently used entries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/ip_addr.hpp"

namespace korvane::backend {

struct ConnectionKey {
    std::uint16_t port = 0;
    protocol::IpAddr address;
    bool is_tcp = false;
    bool operator==(const ConnectionKey&) const = default;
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
    static bool cacheable(const ConnectionKey& key) { return key.port != 53; }

    // The verdict while the entry is live (now strictly before its expiry).
    // A hit marks the entry used and, for an allow, moves its expiry to
    // now + ttl. An expired entry counts as absent and stays in place.
    std::optional<bool> lookup_cached_verdict(const ConnectionKey& key);

    // Inserts or replaces with expiry now + ttl. A full cache first drops its
    // expired entries, then, if still full, the least recently used tenth.
    void store_cached_verdict(const ConnectionKey& key, bool verdict);

    std::size_t size() const;
    std::size_t max_entries() const { return max_entries_; }
    std::chrono::seconds ttl() const { return ttl_; }

private:
    // Open addressing with linear probing; entries leave only when the table
    // is rebuilt by make_room, so no tombstones are needed.
    struct Slot {
        ConnectionKey key;
        bool used = false;
        bool verdict = false;
        Instant expiry{};
        Instant last_used{};
    };

    std::size_t hash(const ConnectionKey& k) const;
    Slot* find(const ConnectionKey& key);
    void insert_new(const Slot& slot);
    void grow_if_needed();
    void make_room(Instant now);

    const std::size_t max_entries_;
    const std::chrono::seconds ttl_;
    const NowFn now_;
    const std::uint64_t k0_, k1_;  // hash seed
    mutable std::mutex mu_;
    std::vector<Slot> slots_;  // size is a power of two
    std::size_t count_ = 0;
};

}  // namespace korvane::backend
