#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "util/command.hpp"
#include "util/shutdown.hpp"

using namespace korvane;

TEST(RunCommand, CapturesOutputAndStatus) {
    auto ok = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 3);
    EXPECT_EQ(ok->stdout_text, "out\n");
    EXPECT_EQ(ok->stderr_text, "err\n");
}

TEST(RunCommand, RefusesPathsAndUnknownPrograms) {
    EXPECT_FALSE(run_command({"./sh"}).has_value());
    EXPECT_FALSE(run_command({"no-such-program-korvane"}).has_value());
    EXPECT_FALSE(run_command({}).has_value());
    // Arguments are never interpreted by a shell.
    auto r = run_command({"echo", "$(id)", ";", "|"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "$(id) ; |\n");
}

TEST(RunCommand, FeedsStandardInput) {
    // More than any pipe or socket buffer holds, echoed back while it is written.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
    auto r = run_command_with_input({"cat"}, big);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(r->stdout_text == big);
    // A program that never reads ends the write without a signal.
    auto quiet = run_command_with_input({"true"}, big);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->status, 0);
    auto empty = run_command_with_input({"wc", "-c"}, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->stdout_text, "0\n");
}

TEST(RunCommand, TestEntryTakesAbsolutePathEnvironmentAndDirectory) {
    auto r = run_program_for_tests({"/bin/sh", "-c", "echo \"$FOO:${HOME-unset}\"; pwd; exit 4"}, {"FOO=bar"}, "/");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->status, 4);
    EXPECT_EQ(r->stdout_text, "bar:unset\n/\n");
    EXPECT_FALSE(run_program_for_tests({"sh", "-c", "true"}, {}).has_value());
    EXPECT_FALSE(run_program_for_tests({"/no/such/program"}, {}).has_value());
}

TEST(ShutdownWatch, WakesWaitersBeforeAndAfterTrigger) {
    boost::asio::io_context io;
    ShutdownWatch watch;
    int woke = 0;
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        co_await watch.wait();
        ++woke;
    };
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    io.poll();
    EXPECT_EQ(woke, 0);
    watch.trigger();
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    io.run();
    EXPECT_EQ(woke, 2);
}

TEST(ReloadNotify, KeepsOnePermit) {
    boost::asio::io_context io;
    ReloadNotify reload;
    reload.notify();
    reload.notify();
    int woke = 0;
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        co_await reload.notified();
        ++woke;
        co_await reload.notified();
        ++woke;
    };
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    io.poll();
    EXPECT_EQ(woke, 1);  // two notifies before the wait are one permit
    reload.notify();
    io.run();
    EXPECT_EQ(woke, 2);
}

TEST(ReloadNotify, PendingWakeUpSurvivesALosingBranch) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    ReloadNotify reload;
    ShutdownWatch other;
    bool took = false;
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        // Both sides are ready at once; whichever wins, the wake-up stays stored.
        co_await (reload.pending() || other.wait());
        took = reload.take_pending();
    };
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    io.poll();
    other.trigger();
    reload.notify();
    io.run();
    EXPECT_TRUE(took);
    EXPECT_FALSE(reload.take_pending());
}
