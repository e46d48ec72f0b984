// One script rule evaluation end to end: a fresh thread, a fresh engine
// context sharing the process-wide self-hosted code, and the run.

#include <benchmark/benchmark.h>

#include "script_eval/script_eval.hpp"

namespace {

korvane::ScriptContext sample() {
    korvane::ScriptContext c;
    c.destination = "api.example.com";
    c.protocol = "https";
    c.access_type = "network";
    c.agent_id = "local";
    c.agent_name = "local-agent";
    c.agent_tags = {"local"};
    c.timestamp = 1700000000;
    c.port = 443;
    return c;
}

void BM_ScriptEvaluation(benchmark::State& state) {
    const auto ctx = sample();
    const char* code =
        "if (ctx.destination.endsWith('.example.com') && ctx.port === 443) return 'allow'; return 'deny';";
    // The first engine of the process parses the self-hosted code; not part
    // of an evaluation's cost.
    (void)korvane::evaluate_script(code, ctx, 60000);
    for (auto _ : state) {
        auto v = korvane::evaluate_script(code, ctx, 60000);
        if (v.kind != korvane::ScriptVerdict::Kind::Allow) state.SkipWithError(v.error.c_str());
    }
}
BENCHMARK(BM_ScriptEvaluation)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
