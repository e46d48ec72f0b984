// Connection verdict cache with 100,000 live entries: hits (by address and
// by name) and misses.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "backend/mod/cache.hpp"

using namespace korvane::backend;
using korvane::protocol::IpAddr;

namespace {

constexpr std::uint32_t kEntries = 100000;

ConnectionKey key(std::uint32_t n) {
    return ConnectionKey{std::uint16_t(443 + (n & 3)),
                         IpAddr::v4(std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)),
                         true, {}};
}

struct Fixture {
    ConnectionCache cache{kEntries + 1, 300};
    std::vector<ConnectionKey> present, absent;
    Fixture() {
        std::mt19937 rng(42);
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            auto k = key(rng());
            cache.store_cached_verdict(k, i & 1);
            present.push_back(k);
        }
        std::shuffle(present.begin(), present.end(), rng);
        for (std::uint32_t i = 0; i < 4096; ++i) absent.push_back(key(0x0A000000u | i));  // never stored
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The same with every entry decided by a name (a TLS or HTTP first payload).
struct NamedFixture {
    ConnectionCache cache{kEntries + 1, 300};
    std::vector<ConnectionKey> present;
    NamedFixture() {
        std::mt19937 rng(43);
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            auto k = key(rng());
            k.name = "svc-" + std::to_string(i) + ".cdn.example.test";
            cache.store_cached_verdict(k, i & 1);
            present.push_back(k);
        }
        std::shuffle(present.begin(), present.end(), rng);
        // Copied in lookup order, so that each looked-up name is at hand as
        // one just read from a packet would be.
        present = std::vector<ConnectionKey>(present.begin(), present.end());
    }
};

void BM_CacheHit_100k(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.cache.lookup_cached_verdict(f.present[i]));
        if (++i == f.present.size()) i = 0;
    }
}

void BM_CacheHitNamed_100k(benchmark::State& state) {
    static NamedFixture f;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.cache.lookup_cached_verdict(f.present[i]));
        if (++i == f.present.size()) i = 0;
    }
}

void BM_CacheMiss_100k(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.cache.lookup_cached_verdict(f.absent[i]));
        if (++i == f.absent.size()) i = 0;
    }
}

// Store into a full cache of 100,000: mostly replacement of live keys, with
// the periodic eviction of a tenth amortised in.
void BM_CacheStoreFull_100k(benchmark::State& state) {
    ConnectionCache cache(kEntries, 300);
    std::uint32_t n = 0;
    for (; n < kEntries; ++n) cache.store_cached_verdict(key(n * 2654435761u), true);
    for (auto _ : state) {
        cache.store_cached_verdict(key(n * 2654435761u), true);
        ++n;
    }
}

}  // namespace

BENCHMARK(BM_CacheHit_100k);
BENCHMARK(BM_CacheHitNamed_100k);
BENCHMARK(BM_CacheMiss_100k);
BENCHMARK(BM_CacheStoreFull_100k);
BENCHMARK_MAIN();
