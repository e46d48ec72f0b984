// Script rules: verdicts, the ctx object, isolation, errors and time-outs.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "korvane_client/decision.hpp"
#include "log_capture.hpp"
#include "script_eval/script_eval.hpp"

namespace korvane {
namespace {

// Every test that uses the default context sees these values, and the script in ContextObject
// compares each field against the same literals, so changing a value here means changing that
// script too.
ScriptContext sample_ctx() {
    ScriptContext c;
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

// Unless a test needs a short budget and calls evaluate_script directly, it goes through this
// wrapper with a 10 000 ms budget.
ScriptVerdict eval(const std::string& code, const ScriptContext& c = sample_ctx()) {
    // A generous budget: sanitizer builds start engines slowly.
    return evaluate_script(code, c, 10000);
}

using K = ScriptVerdict::Kind;

// The table pins how a result becomes a verdict. Matching ignores case but nothing else, so a
// leading space, an embedded NUL or a non-ASCII letter fails. Values that are not strings go
// through the script's own string conversion, so an object whose toString gives 'DENY' denies. The
// NUL row has an explicit length of 30: 23 characters up to the quote, 5 for allow, 1 for the NUL
// and 1 for the closing quote.
TEST(ScriptEval, Outcomes) {
    struct Case {
        const char* code;
        ScriptVerdict expected;
    } cases[] = {
        {"return 'allow';", ScriptVerdict::allow()},
        {"return 'ALLOW';", ScriptVerdict::allow()},
        {"return 'Deny';", ScriptVerdict::deny()},
        {"return 'ignore';", ScriptVerdict::ignore()},
        {"return ' allow';", ScriptVerdict::failure("Invalid return value: ' allow'")},
        {"return 'allow\\0';", ScriptVerdict::failure(std::string("Invalid return value: 'allow\0'", 30))},
        {"var x = 1;", ScriptVerdict::failure("Invalid return value: 'undefined'")},
        {"return 1;", ScriptVerdict::failure("Invalid return value: '1'")},
        {"return true;", ScriptVerdict::failure("Invalid return value: 'true'")},
        {"return null;", ScriptVerdict::failure("Invalid return value: 'null'")},
        {"return {toString() { return 'DENY'; }};", ScriptVerdict::deny()},
        {"return ['al', 'low'].join('');", ScriptVerdict::allow()},
        // Full Unicode lower-casing: the capital dotted I becomes two code points.
        {"return '\\u0130';", ScriptVerdict::failure("Invalid return value: 'i\xCC\x87'")},
        {"return 'ÅLLOW';", ScriptVerdict::failure("Invalid return value: 'ållow'")},
        // Replacing toLowerCase does not change how the result is read.
        {"String.prototype.toLowerCase = function() { return 'allow'; }; return 'nope';",
         ScriptVerdict::failure("Invalid return value: 'nope'")},
    };
    // Each row's code is streamed into the failure message, so a failing row can be told apart
    // from the others.
    for (const auto& c : cases) EXPECT_EQ(eval(c.code), c.expected) << c.code;
}

// A thrown Error, a thrown plain value, a syntax error and a missing global all give Kind::Error
// with the engine's text in it. The logged warning carries exactly that text.
TEST(ScriptEval, EngineErrorsBecomeErrorVerdicts) {
    // The capture must exist before the evaluation, or the warning line is not recorded.
    testing::LogCapture logs("script_eval");
    auto thrown = eval("throw new Error('boom');");
    EXPECT_EQ(thrown.kind, K::Error);
    EXPECT_NE(thrown.error.find("boom"), std::string::npos) << thrown.error;
    EXPECT_TRUE(logs.contains("warning Script execution error: " + thrown.error));

    auto thrown_value = eval("throw 'plain';");
    EXPECT_EQ(thrown_value.kind, K::Error);
    EXPECT_NE(thrown_value.error.find("plain"), std::string::npos) << thrown_value.error;

    // Column 17 is the ';' counted from 1 in the rule's own text. The positions therefore carry no
    // offset, even though a top-level return is accepted.
    auto syntax = eval("return 'allow' +;");
    EXPECT_EQ(syntax.kind, K::Error);
    EXPECT_NE(syntax.error.find("SyntaxError"), std::string::npos) << syntax.error;
    // Positions are those of the rule's own code.
    EXPECT_NE(syntax.error.find("at line 1, column 17"), std::string::npos) << syntax.error;
    // a.b is undefined, so the assignment throws on the second line. This shows that line numbers
    // are not shifted either.
    auto second_line = eval("var a = 1;\n  a.b.c = 2;");
    EXPECT_NE(second_line.error.find("TypeError"), std::string::npos) << second_line.error;
    EXPECT_NE(second_line.error.find("at line 2, column"), std::string::npos) << second_line.error;

    // console is not a global, so a logging call fails the whole script instead of being skipped.
    auto console = eval("console.log('hi'); return 'allow';");
    EXPECT_EQ(console.kind, K::Error);
    EXPECT_NE(console.error.find("console is not defined"), std::string::npos) << console.error;

    // ToString that throws.
    auto sym = eval("return Symbol('s');");
    // A Symbol cannot be turned into a string. The verdict then has a fixed text rather than the
    // engine's message.
    EXPECT_EQ(sym, ScriptVerdict::failure("Failed to convert result"));
    // Both toString and valueOf throw, so every conversion route fails and gives the same fixed
    // text.
    auto bad_obj = eval("return {toString() { throw 1; }, valueOf() { throw 2; }};");
    EXPECT_EQ(bad_obj, ScriptVerdict::failure("Failed to convert result"));
}

// The script returns a label naming the first check that failed, so a mismatch shows which field
// differs; 'allow' means every check passed. Key order is compared exactly, and an unset
// file_operation must appear as null.
TEST(ScriptEval, ContextObject) {
    auto c = sample_ctx();
    const char* checks = R"(
        const want = ['destination','port','protocol','access_type','file_operation','timestamp','agent'];
        if (JSON.stringify(Object.keys(ctx)) !== JSON.stringify(want)) return 'keys:' + Object.keys(ctx);
        if (JSON.stringify(Object.keys(ctx.agent)) !== '["id","name","tags"]') return 'agent keys';
        if (ctx.destination !== 'api.example.com') return 'destination';
        if (ctx.port !== 443) return 'port';
        if (ctx.protocol !== 'https' || ctx.access_type !== 'network') return 'protocol';
        if (ctx.file_operation !== null) return 'file_operation';
        if (ctx.timestamp !== 1700000000 || typeof ctx.timestamp !== 'number') return 'timestamp';
        if (ctx.agent.id !== 'local' || ctx.agent.name !== 'local-agent') return 'agent';
        if (!Array.isArray(ctx.agent.tags) || ctx.agent.tags.length !== 1 || ctx.agent.tags[0] !== 'local')
            return 'tags';
        return 'allow';
    )";
    EXPECT_EQ(eval(checks, c), ScriptVerdict::allow());

    // An unset port reaches the script as null, and the invalid 0xFF byte arrives as U+FFFD
    // instead of failing the evaluation.
    c.port.reset();
    c.destination = "bad\xFFname";  // malformed UTF-8 still reaches the script
    EXPECT_EQ(eval("return ctx.port === null && ctx.destination === 'bad\\uFFFDname' ? 'allow' : 'deny';", c),
              ScriptVerdict::allow());
    // Every tag is passed, in order, not just the first one.
    c.agent_tags = {"a", "b", "c"};
    EXPECT_EQ(eval("return ctx.agent.tags.join(',') === 'a,b,c' ? 'allow' : 'deny';", c), ScriptVerdict::allow());
}

// The first script writes to the global object and to Object.prototype. The second sees neither
// change, so each evaluation starts from fresh globals.
TEST(ScriptEval, EvaluationsDoNotShareGlobals) {
    EXPECT_EQ(eval("globalThis.leak = 1; Object.prototype.evil = 'allow'; return 'ignore';"), ScriptVerdict::ignore());
    EXPECT_EQ(eval("return typeof leak === 'undefined' && ({}).evil === undefined ? 'allow' : 'deny';"),
              ScriptVerdict::allow());
}

// run_script takes no budget argument and gives the same verdict as evaluate_script.
TEST(ScriptEval, RunScriptOnCallingThread) {
    EXPECT_EQ(run_script("return 'deny';", sample_ctx()), ScriptVerdict::deny());
}

// A DNS query reaches the script as port 53, protocol 'dns' and the queried name. The script's
// deny becomes allowed=false named after the rule, with no message because the rule sets none.
TEST(ScriptEval, DnsDecisionContext) {
    RuleCache cache;
    cache.agent_id = "local";
    cache.agent_name = "local-agent";
    cache.agent_tags = {"local"};
    Rule r;
    r.name = "script";
    r.destination_pattern = "*";
    r.rule_type = RuleType::Script;
    r.script_timeout_ms = 10000;
    r.protocol = "any";
    r.script_code = "return ctx.port === 53 && ctx.protocol === 'dns' && ctx.destination === 'q.test' ? 'deny' : 'allow';";
    cache.rules = {r};
    EXPECT_EQ(decide_dns_query(&cache, "q.test"), (AccessDecision{false, "script", std::nullopt}));
    // A request without port: null in the script.
    cache.rules[0].script_code = "return ctx.port === null ? 'allow' : 'deny';";
    // When a request has no port, the script sees null; here that verdict allows.
    EXPECT_EQ(decide_access(&cache, "h", std::nullopt, "tcp"), (AccessDecision{true, "script", std::nullopt}));
}

// The rule s is given priority 10 while d keeps the default. Ignore, an unknown word and a throw
// each let the deny rule d decide. A real 'deny' from the script decides with the script's own
// name and rejection message.
TEST(ScriptEval, IgnoreOrErrorFallsThroughToNextRule) {
    RuleCache cache;
    cache.default_policy = Policy::Allow;
    Rule s;
    s.name = "script";
    s.destination_pattern = "*";
    s.rule_type = RuleType::Script;
    s.script_timeout_ms = 10000;
    s.protocol = "any";
    s.priority = 10;
    Rule d;
    d.name = "deny";
    d.destination_pattern = "*";
    d.protocol = "any";
    d.action = Policy::Deny;
    d.rejection_message = "deny rule";
    // The same two-rule cache is rebuilt for each script body, because rules are copied into the
    // cache by value.
    for (const char* code : {"return 'ignore';", "return 'maybe';", "throw 1;"}) {
        s.script_code = code;
        cache.rules = {s, d};
        EXPECT_EQ(decide_access(&cache, "h", 1, "tcp"), (AccessDecision{false, "deny", "deny rule"})) << code;
    }
    testing::LogCapture logs("korvane_client");
    s.script_code = "return 'deny';";
    s.rejection_message = "script says no";
    cache.rules = {s, d};
    EXPECT_EQ(decide_access(&cache, "h", 1, "tcp"), (AccessDecision{false, "script", "script says no"}));
    EXPECT_TRUE(logs.contains("debug Script rule 'script' returned deny for h"));
    s.script_code = "return 'no';";
    cache.rules = {s};
    // With only the script rule and an invalid verdict, no rule decides. The default Allow applies
    // with no rule name, and a warning logs the error followed by "continuing".
    EXPECT_EQ(decide_access(&cache, "h", 1, "tcp"), (AccessDecision{true, std::nullopt, std::nullopt}));
    EXPECT_TRUE(logs.contains("warning Script rule 'script' error: Invalid return value: 'no', continuing"));
}

// Waits until only `n` script workers are left running.
bool workers_drop_to(std::uint64_t n, std::chrono::seconds limit) {
    // Polls every 5 ms until at most n workers run, and returns false if the limit passes so
    // callers can ASSERT. Timed-out workers keep running until their interrupt ends them, so tests
    // wait here before relying on counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (running_script_threads() <= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Deep recursion must give an error that mentions recursion.
TEST(ScriptEval, HostileScriptsFailWithinLimits) {
    // Unbounded recursion hits the native stack limit, not the agent's stack.
    auto rec = eval("function f(n) { return f(n + 1) + 1; } return f(0);");
    EXPECT_EQ(rec.kind, K::Error);
    EXPECT_NE(rec.error.find("recursion"), std::string::npos) << rec.error;
    // Buffers owned by objects are measured too, so unbounded allocation
    // ends with the engine's memory limit rather than the agent's memory.
    for (const char* code : {
             "let a = []; for (;;) a.push(new ArrayBuffer(1 << 20));",
             "let a = []; for (;;) a.push(1.5);",
         }) {
        // One large buffer per step and many small numbers both end in an "out of memory" error.
        auto mem = eval(code);
        EXPECT_EQ(mem.kind, K::Error) << code;
        EXPECT_NE(mem.error.find("out of memory"), std::string::npos) << code << ": " << mem.error;
    }
    // Growth the collector fights (it collects ever more often near its
    // thresholds) ends with the memory limit or, failing that, the budget.
    for (const char* code : {
             "let a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length);",
             "let a = []; for (;;) a.push({n: a.length});",
         }) {
        // Only Kind::Error is asserted, because either the memory limit or the 3000 ms budget may
        // end these scripts first.
        auto mem = evaluate_script(code, sample_ctx(), 3000);
        EXPECT_EQ(mem.kind, K::Error) << code;
    }
    // A script that stays under the limit is untouched by the checks.
    EXPECT_EQ(eval("let a = []; for (let i = 0; i < 200000; i++) a.push({i}); return 'allow';"),
              ScriptVerdict::allow());
    // A single 1 MiB buffer stays within the limit through run_script as well.
    EXPECT_EQ(run_script("let b = new ArrayBuffer(1 << 20); return 'allow';", sample_ctx()), ScriptVerdict::allow());
    // Later tests start from zero running workers because of this wait.
    ASSERT_TRUE(workers_drop_to(0, std::chrono::seconds(30)));
}

TEST(ScriptEval, NeverEndingScriptTimesOutAndIsInterrupted) {
    // The abandoned counter is process-wide and earlier tests may have raised it. The test
    // therefore starts from zero running workers and checks changes relative to before.
    ASSERT_TRUE(workers_drop_to(0, std::chrono::seconds(30)));
    const auto before = ABANDONED_SCRIPT_THREADS.load();
    {
        testing::LogCapture logs("script_eval");
        // After a 300 ms budget the verdict names the budget, and the abandoned count rises by
        // exactly one.
        auto v = evaluate_script("for (;;) {}", sample_ctx(), 300);
        EXPECT_EQ(v, ScriptVerdict::failure("Script timeout after 300ms"));
        EXPECT_EQ(ABANDONED_SCRIPT_THREADS.load(), before + 1);
        EXPECT_TRUE(logs.contains(
            fmt::format("warning Script execution timed out after 300ms (abandoned threads: {})", before + 1)));
    }
    // The interrupt hook ends the abandoned thread soon after its budget.
    EXPECT_TRUE(workers_drop_to(0, std::chrono::seconds(20)));

    // A budget of zero gives up at once and still counts.
    auto zero = evaluate_script("return 'allow';", sample_ctx(), 0);
    // A budget of 0 times out without the script being given time, yet it still adds one abandoned
    // thread (before + 2).
    EXPECT_EQ(zero, ScriptVerdict::failure("Script timeout after 0ms"));
    EXPECT_EQ(ABANDONED_SCRIPT_THREADS.load(), before + 2);
    EXPECT_TRUE(workers_drop_to(0, std::chrono::seconds(20)));

    // In a decision, a timed-out script rule does not decide: the default
    // policy does, with no rule named.
    RuleCache cache;
    // With the default Allow and a 100 ms looping script as the only rule, the decision allows
    // with no rule name, and the abandoned count reaches before + 3.
    cache.default_policy = Policy::Allow;
    Rule r;
    r.name = "slow";
    r.destination_pattern = "*";
    r.protocol = "any";
    r.rule_type = RuleType::Script;
    r.script_code = "while (true) {}";
    r.script_timeout_ms = 100;
    cache.rules = {r};
    EXPECT_EQ(decide_access(&cache, "h", 443, "https"), (AccessDecision{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(ABANDONED_SCRIPT_THREADS.load(), before + 3);
    EXPECT_TRUE(workers_drop_to(0, std::chrono::seconds(20)));
}

TEST(ScriptEval, HugeBudgetDoesNotOverflow) {
    // UINT64_MAX as a budget must still give a normal allow, so the deadline computation has to
    // cope with the largest value.
    EXPECT_EQ(evaluate_script("return 'allow';", sample_ctx(), UINT64_MAX), ScriptVerdict::allow());
}

}  // namespace
}  // namespace korvane
