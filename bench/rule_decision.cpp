// One access decision over a cache of simple rules, none of which matches
// until the default policy decides (the longest walk), and one that matches
// on the last rule; the same over the walk of every rule (the reference the
// index must agree with), and the cost of building the index for a rule set.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "korvane_client/client.hpp"

namespace {

std::shared_ptr<korvane::KorvaneClient> client_with(std::size_t n) {
    std::vector<korvane::LocalRule> rules;
    rules.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        korvane::LocalRule r;
        r.name = fmt::format("rule-{}", i);
        // A mix of the pattern shapes seen in practice.
        switch (i % 4) {
        case 0: r.destination_pattern = fmt::format("*.blocked{}.example.com", i); break;
        case 1: r.destination_pattern = fmt::format("host{}.example.org", i); break;
        case 2: r.destination_pattern = fmt::format("api{}.*", i); break;
        default: r.destination_pattern = fmt::format("cdn*.site{}.net", i); break;
        }
        r.port = (i % 3 == 0) ? std::optional<std::uint16_t>(443) : std::nullopt;
        r.priority = static_cast<std::int32_t>(i % 50);
        rules.push_back(std::move(r));
    }
    korvane::LocalRule last;
    last.name = "last";
    last.destination_pattern = "*.target.test";
    last.priority = -1;
    rules.push_back(last);
    return korvane::KorvaneClient::new_local_only(rules, korvane::Policy::Allow, std::nullopt);
}

void BM_DecisionDefaultPolicy(benchmark::State& state) {
    auto client = client_with(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(client->check_access("www.allowed.test", 443, "https", korvane::Scripts::Run));
}
BENCHMARK(BM_DecisionDefaultPolicy)->Arg(10)->Arg(1000)->Arg(10000);

void BM_DecisionLastRule(benchmark::State& state) {
    auto client = client_with(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(client->check_access("www.target.test", 443, "https", korvane::Scripts::Run));
}
BENCHMARK(BM_DecisionLastRule)->Arg(10)->Arg(1000)->Arg(10000);

void BM_DnsDecision(benchmark::State& state) {
    auto client = client_with(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(client->check_dns_query("www.allowed.test", korvane::Scripts::Run));
}
BENCHMARK(BM_DnsDecision)->Arg(1000);

void BM_DecisionWalkAllRules(benchmark::State& state) {
    auto client = client_with(static_cast<std::size_t>(state.range(0)));
    auto snapshot = client->rule_snapshot();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvane::decide_access(snapshot.get(), "www.allowed.test", 443, "https"));
}
BENCHMARK(BM_DecisionWalkAllRules)->Arg(10000);

void BM_IndexBuild(benchmark::State& state) {
    auto client = client_with(static_cast<std::size_t>(state.range(0)));
    auto snapshot = client->rule_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(korvane::RuleIndex(snapshot->rules));
}
BENCHMARK(BM_IndexBuild)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
