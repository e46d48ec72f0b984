// After the tenth abandoned script thread every evaluation is refused.

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "script_eval/script_eval.hpp"

namespace korvane {
namespace {

bool workers_drop_to_zero(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (running_script_threads() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(ScriptRefusal, TenTimeOutsDisableScriptEvaluation) {
    ASSERT_EQ(ABANDONED_SCRIPT_THREADS.load(), 0u);
    ScriptContext ctx;
    for (std::uint64_t i = 1; i <= 9; ++i) {
        EXPECT_EQ(evaluate_script("for (;;) {}", ctx, 20), ScriptVerdict::failure("Script timeout after 20ms"));
        EXPECT_EQ(ABANDONED_SCRIPT_THREADS.load(), i);
    }
    // Nine abandoned threads still leave room for one more evaluation.
    EXPECT_EQ(evaluate_script("return 'allow';", ctx, 10000), ScriptVerdict::allow());
    EXPECT_EQ(evaluate_script("while (true) {}", ctx, 20), ScriptVerdict::failure("Script timeout after 20ms"));
    EXPECT_EQ(ABANDONED_SCRIPT_THREADS.load(), 10u);
    ASSERT_TRUE(workers_drop_to_zero(std::chrono::seconds(30)));

    // Refused at once, without a thread: a never-ending script with an
    // endless budget returns immediately.
    testing::LogCapture logs("script_eval");
    const auto start = std::chrono::steady_clock::now();
    auto v = evaluate_script("for (;;) {}", ctx, UINT64_MAX);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(running_script_threads(), 0u);
    EXPECT_EQ(v, ScriptVerdict::failure("Script evaluation disabled: 10 abandoned threads (max 10)"));
    EXPECT_TRUE(logs.contains("error Too many abandoned script threads (10/10), refusing new script evaluation"));

    EXPECT_EQ(evaluate_script("return 'allow';", ctx, 10000).kind, ScriptVerdict::Kind::Error);
    // The abandoned threads ended after their interrupt; the count stays.
    EXPECT_EQ(ABANDONED_SCRIPT_THREADS.load(), 10u);
}

}  // namespace
}  // namespace korvane
