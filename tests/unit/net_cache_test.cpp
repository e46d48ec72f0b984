// The connection verdict cache with a hand-driven clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backend/mod/cache.hpp"

using namespace korvane::backend;
using korvane::protocol::IpAddr;
using namespace std::chrono_literals;

namespace {

// The cache reads the time through fn() on each call, and tests move the time by adding to t. The
// lambda captures this, so each test declares the clock before the cache that uses it.
struct FakeClock {
    ConnectionCache::Instant t{std::chrono::hours(1000)};
    ConnectionCache::NowFn fn() {
        return [this] { return t; };
    }
};

// Spreads n over the last three bytes of a 10.x.y.z address. For example, n = 258 gives 10.0.1.2.
ConnectionKey key(std::uint32_t n, std::uint16_t port = 443, bool tcp = true) {
    return ConnectionKey{port, IpAddr::v4(10, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)), tcp, {}};
}

// Address 1 with a name.
ConnectionKey named(std::string name) {
    auto k = key(1);
    k.name = std::move(name);
    return k;
}

}  // namespace

// With a 300 s ttl, key(1) is stored at 0 and is missing at exactly 300 s, while key(3), stored at
// 299.999 s, is still found. The lookup of key(2) in between is only a miss.
TEST(ConnectionCache, ExpiryIsExclusive) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), std::nullopt);
    cache.store_cached_verdict(key(1), true);
    clock.t += 299s + 999ms;
    EXPECT_EQ(cache.lookup_cached_verdict(key(2)), std::nullopt);
    // Not looked up since the store: expires exactly at store + ttl.
    cache.store_cached_verdict(key(3), false);
    clock.t += 1ms;
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), std::nullopt);
    EXPECT_EQ(cache.lookup_cached_verdict(key(3)), false);
    EXPECT_EQ(cache.size(), 2u);  // the expired entry stays until room is needed
}

// An allowed verdict slides: each hit 200 s after the last one starts a new 300 s window, so the
// verdict outlives 2000 s, and 300 s with no hit ends it.
TEST(ConnectionCache, HitRefreshesExpiry) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    cache.store_cached_verdict(key(1), true);
    // A connection in use keeps its verdict well beyond one ttl.
    for (int i = 0; i < 10; ++i) {
        clock.t += 200s;
        EXPECT_EQ(cache.lookup_cached_verdict(key(1)), true) << i;
    }
    clock.t += 300s;
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), std::nullopt);
}

// A deny does not slide. Hits at 59 s steps reach 295 s, and 5 s more makes 300 s after the store,
// so the entry is gone.
TEST(ConnectionCache, DenyExpiresEvenWhileRetried) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    cache.store_cached_verdict(key(1), false);
    for (int i = 0; i < 5; ++i) {
        clock.t += 59s;
        EXPECT_EQ(cache.lookup_cached_verdict(key(1)), false) << i;
    }
    clock.t += 5s;  // 300 s after the decision: decided afresh
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), std::nullopt);
}

// Transport, port and address family are each part of the key. Storing the same key again replaces
// its verdict in place, leaving one entry.
TEST(ConnectionCache, KeysSeparateTransportFamilyAndPort) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    cache.store_cached_verdict(key(1, 443, true), true);
    EXPECT_EQ(cache.lookup_cached_verdict(key(1, 443, false)), std::nullopt);
    EXPECT_EQ(cache.lookup_cached_verdict(key(1, 80, true)), std::nullopt);
    EXPECT_EQ(cache.lookup_cached_verdict(ConnectionKey{443, IpAddr::v6(mapped), true}), std::nullopt);
    cache.store_cached_verdict(key(1, 443, true), false);  // replaced
    EXPECT_EQ(cache.lookup_cached_verdict(key(1, 443, true)), false);
    EXPECT_EQ(cache.size(), 1u);
}

// Port 53 is skipped on both transports: the store keeps nothing and the size stays zero.
TEST(ConnectionCache, Port53IsNeverCached) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    for (bool tcp : {true, false}) {
        cache.store_cached_verdict(key(1, 53, tcp), false);
        EXPECT_EQ(cache.lookup_cached_verdict(key(1, 53, tcp)), std::nullopt);
    }
    EXPECT_EQ(cache.size(), 0u);
}

// Key 3 is the only deny. When the full cache of 100 takes key(1000), the ten least recently used
// entries, keys 5 to 14, go, leaving 100 - 10 + 1 = 91.
TEST(ConnectionCache, EvictsLeastRecentlyUsedTenth) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    for (std::uint32_t i = 0; i < 100; ++i) {
        cache.store_cached_verdict(key(i), i != 3);
        clock.t += 1ms;
    }
    // Use the five oldest: they become the most recently used, the deny too.
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(cache.lookup_cached_verdict(key(i)), i != 3);
    cache.store_cached_verdict(key(1000), false);
    EXPECT_EQ(cache.size(), 91u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(cache.lookup_cached_verdict(key(i)).has_value()) << i;
    for (std::uint32_t i = 5; i < 15; ++i) EXPECT_FALSE(cache.lookup_cached_verdict(key(i))) << i;
    for (std::uint32_t i = 15; i < 100; ++i) EXPECT_TRUE(cache.lookup_cached_verdict(key(i))) << i;
    EXPECT_EQ(cache.lookup_cached_verdict(key(1000)), false);
}

// With a ttl of 10 s, every entry expires at exactly +10 s, so the full cache drops all fifty
// expired entries, not just a tenth, before adding key(999).
TEST(ConnectionCache, FullOfExpiredEntriesEmpties) {
    FakeClock clock;
    ConnectionCache cache(50, 10, clock.fn());
    for (std::uint32_t i = 0; i < 50; ++i) cache.store_cached_verdict(key(i), true);
    clock.t += 10s;
    cache.store_cached_verdict(key(999), true);
    EXPECT_EQ(cache.size(), 1u);
}

// The capacity is 5, but the size grows to ten. From then on each store removes one entry, the
// least recently used key(0) first, so ten entries remain.
TEST(ConnectionCache, SmallCacheSettlesAtTen) {
    FakeClock clock;
    ConnectionCache cache(5, 300, clock.fn());
    for (std::uint32_t i = 0; i < 10; ++i) {
        cache.store_cached_verdict(key(i), true);
        clock.t += 1ms;
    }
    EXPECT_EQ(cache.size(), 10u);  // a tenth of fewer than ten rounds down to none
    cache.store_cached_verdict(key(10), true);
    EXPECT_EQ(cache.size(), 10u);
    EXPECT_EQ(cache.lookup_cached_verdict(key(0)), std::nullopt);  // the oldest went
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), true);
}

// A ttl of 2^64 - 1 seconds is clamped instead of wrapping to a short life, so the entry is still
// found fifty years later.
TEST(ConnectionCache, LargeTtlIsClamped) {
    FakeClock clock;
    ConnectionCache cache(10, ~std::uint64_t(0), clock.fn());
    cache.store_cached_verdict(key(1), true);
    clock.t += std::chrono::hours(24 * 365 * 50);
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), true);
}

// The real clock is used here. At 100000 live entries, one more store evicts a tenth, 10000
// entries, then adds one, leaving 90001.
TEST(ConnectionCache, FullCacheOfLiveEntries) {
    ConnectionCache cache(100000, 300);
    for (std::uint32_t i = 0; i < 100000; ++i) cache.store_cached_verdict(key(i), true);
    EXPECT_EQ(cache.size(), 100000u);
    cache.store_cached_verdict(key(200000), true);
    EXPECT_EQ(cache.size(), 90001u);
}

// A name is part of the key. A verdict stored for "a.test" answers only that name, not another
// name or the bare address. The unnamed verdict for the same address is stored beside it without
// replacing it.
TEST(ConnectionCache, NamedVerdictsServeOnlyTheirName) {
    FakeClock clock;
    ConnectionCache cache(100, 300, clock.fn());
    cache.store_cached_verdict(named("a.test"), true);
    EXPECT_EQ(cache.lookup_cached_verdict(named("a.test")), true);
    EXPECT_EQ(cache.lookup_cached_verdict(named("b.test")), std::nullopt);
    EXPECT_EQ(cache.lookup_cached_verdict(named("")), std::nullopt);
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), std::nullopt);
    cache.store_cached_verdict(key(1), false);
    EXPECT_EQ(cache.lookup_cached_verdict(named("a.test")), true);
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), false);
}

// Many names on one address share probe runs, so each hit is told apart by
// its full name (prefixes, word boundaries, an embedded NUL), also after an
// expiry sweep has dropped other names and packed the kept ones again.
TEST(ConnectionCache, ManyNamesOnOneAddressStayApart) {
    FakeClock clock;
    ConnectionCache cache(1000, 300, clock.fn());
    std::vector<std::string> names;
    // Names 0 to 99 are stored at time 0 and all the others 200 s later, so at +300 s only the
    // first hundred have expired. verdict(i) mixes allow and deny by i % 3.
    for (int i = 0; i < 100; ++i) names.push_back("old-" + std::to_string(i) + ".test");
    // Near misses: a prefix, a trailing dot, a longer name, and lengths one apart around eight
    // characters and around 300.
    for (std::string n : {"a.test", "a.test.", "a.test.evil", "abcdefgh", "abcdefg", "abcdefghi"}) names.push_back(n);
    // Nine bytes with an embedded NUL. The string(ptr, 9) constructor keeps the NUL, which a plain
    // literal would cut off.
    names.push_back(std::string("abcdefgh\0", 9));
    names.push_back(std::string(300, 'x'));
    names.push_back(std::string(301, 'x'));
    for (int i = 0; i < 200; ++i) names.push_back("svc-" + std::to_string(i) + ".cdn.test");
    auto verdict = [](std::size_t i) { return i % 3 != 0; };
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 100) clock.t += 200s;  // the first hundred expire first
        cache.store_cached_verdict(named(names[i]), verdict(i));
    }
    // An unnamed verdict on the same address must survive beside all the named ones.
    cache.store_cached_verdict(key(1), false);
    auto check = [&](const char* when) {
        for (std::size_t i = 100; i < names.size(); ++i)
            EXPECT_EQ(cache.lookup_cached_verdict(named(names[i])), verdict(i)) << when << " " << names[i];
        EXPECT_EQ(cache.lookup_cached_verdict(named("a.tes")), std::nullopt) << when;
        EXPECT_EQ(cache.lookup_cached_verdict(named(std::string(299, 'x'))), std::nullopt) << when;
        EXPECT_EQ(cache.lookup_cached_verdict(key(1)), false) << when;
    };
    check("stored");
    // The time is now 300 s after the first hundred were stored and 100 s after the rest.
    clock.t += 100s;
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(cache.lookup_cached_verdict(named(names[i])), std::nullopt);
    cache.remove_expired();
    // 309 names, minus the hundred swept, plus the unnamed key(1), gives 210.
    EXPECT_EQ(cache.size(), names.size() - 100 + 1);
    check("after the sweep");
}

// key(2), a deny stored at 0, expires at 300 s. key(1) was hit at 200 s, so the sweep at 300 s
// removes only key(2). Later the full cache of ten evicts key(1), last used at 200 s, and clear()
// reports all ten keys.
TEST(ConnectionCache, ObserverSeesEveryEntryLeave) {
    struct Seen : CacheObserver {
        std::vector<std::pair<ConnectionKey, bool>> stored_keys;
        std::vector<ConnectionKey> removed_keys;
        void stored(const ConnectionKey& k, bool v) override { stored_keys.emplace_back(k, v); }
        void removed(const std::vector<ConnectionKey>& keys) override {
            removed_keys.insert(removed_keys.end(), keys.begin(), keys.end());
        }
    };
    FakeClock clock;
    ConnectionCache cache(10, 300, clock.fn());
    auto seen = std::make_shared<Seen>();
    cache.set_observer(seen);
    cache.store_cached_verdict(key(1), true);
    cache.store_cached_verdict(key(2), false);
    ASSERT_EQ(seen->stored_keys.size(), 2u);
    // Expiry: a denied entry ttl after its store, swept without a lookup.
    clock.t += 200s;
    EXPECT_EQ(cache.lookup_cached_verdict(key(1)), true);  // slides
    clock.t += 100s;
    cache.remove_expired();
    EXPECT_EQ(seen->removed_keys, std::vector<ConnectionKey>{key(2)});
    EXPECT_EQ(cache.size(), 1u);
    // Eviction: a full cache drops its least recently used tenth.
    for (std::uint32_t i = 10; i < 19; ++i) {
        clock.t += 1s;
        cache.store_cached_verdict(key(i), true);
    }
    seen->removed_keys.clear();
    cache.store_cached_verdict(key(30), true);
    EXPECT_EQ(seen->removed_keys, std::vector<ConnectionKey>{key(1)});
    // A rule change clears everything.
    seen->removed_keys.clear();
    cache.clear();
    EXPECT_EQ(seen->removed_keys.size(), 10u);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.lookup_cached_verdict(key(30)), std::nullopt);
}

// The observer is told outside the cache's lock; stores and removals of the
// same keys racing on several threads still leave its copy holding exactly
// what the cache holds.
TEST(ConnectionCache, ObserverCopyMatchesTheCacheAfterRacingStoresAndRemovals) {
    // Keys the copy by the fourth address byte, which is 0 to 3 for key(0) to key(3).
    struct Copy : CacheObserver {
        std::mutex mu;
        std::map<std::uint32_t, bool> held;  // by address
        static std::uint32_t id(const ConnectionKey& k) { return k.address.data()[3]; }
        void stored(const ConnectionKey& k, bool v) override {
            std::lock_guard lk(mu);
            held[id(k)] = v;
        }
        void removed(const std::vector<ConnectionKey>& keys) override {
            std::lock_guard lk(mu);
            for (const auto& k : keys) held.erase(id(k));
        }
    };
    FakeClock clock;
    ConnectionCache cache(1000, 300, clock.fn());
    auto copy = std::make_shared<Copy>();
    cache.set_observer(copy);
    constexpr std::uint32_t kKeys = 4;
    // go releases all four threads together, so stores and clears overlap as much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Adding t to i makes thread 1 store the opposite verdict to threads 0 and 2 at the
            // same step.
            for (std::uint32_t i = 0; i < 3000; ++i) cache.store_cached_verdict(key(i % kKeys), (i + t) % 2 == 0);
        });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) cache.clear();
    });
    go.store(true);
    for (auto& th : threads) th.join();
    // All threads have joined, so held is read without its mutex. Each key's cached verdict, or
    // its absence, must match the copy.
    for (std::uint32_t i = 0; i < kKeys; ++i) {
        const auto v = cache.lookup_cached_verdict(key(i));
        const auto it = copy->held.find(i);
        EXPECT_EQ(v, it == copy->held.end() ? std::nullopt : std::optional<bool>(it->second)) << i;
    }
    EXPECT_EQ(copy->held.size(), cache.size());
}
