/*
 * Tests that dispatch_command loads configuration from a file or from the environment, sets up
 * logging for each command, and hands the result to injected callbacks instead of starting
 * anything real. The fixture clears the KORVANE_* variables, writes a local-mode TOML file into a
 * per-process temporary directory, and replaces DispatchEnv's run, start and test_fs_lsm hooks
 * with recorders. dispatch() runs the coroutine to completion on a fresh io_context. The tests
 * then check what start received, the error chain on failure, and the root logger's level, and
 * TearDown resets logging and removes the directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "main/dispatch.hpp"
#include "util/log.hpp"

using namespace korvane;
using namespace korvane::cli;
namespace fs = std::filesystem;

namespace {

// Each test runs in a process of its own (ctest), so the environment is ours.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so the environment fallback sees only variables the test sets itself.
        for (const char* v : {"KORVANE_MODE", "KORVANE_API_KEY", "KORVANE_LOG_LEVEL", "KORVANE_URL"}) ::unsetenv(v);
        // The process id keeps parallel test processes out of each other's directories.
        dir = fs::temp_directory_path() / ("korvane-dispatch-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The file's "debug" differs from the default "info", so tests can tell whether the file
        // was read.
        std::ofstream(dir / "local.toml") << "[agent]\nmode = \"local\"\nlog_level = \"debug\"\n";
        env.out = &out;
        // Every external command fails, which the Status test relies on for its pgrep error.
        env.run = [](const std::vector<std::string>&) -> Result<CommandOutput> { return fail("no programs here"); };
        env.start = [this](Config c, std::optional<fs::path> p) -> boost::asio::awaitable<Result<void>> {
            started = true;
            config = std::move(c);
            config_path = std::move(p);
            co_return Result<void>{};
        };
        env.test_fs_lsm = [this](TestFsLsm t) -> boost::asio::awaitable<Result<void>> {
            fs_lsm_args = std::move(t);
            co_return Result<void>{};
        };
    }
    void TearDown() override {
        log::reset();
        fs::remove_all(dir);
    }

    Result<void> dispatch(Cli cli) {
        boost::asio::io_context io;
        // use_future carries the coroutine's Result out. io.run() returns once the coroutine ends,
        // so fut.get() does not block.
        auto fut = boost::asio::co_spawn(io, dispatch_command(std::move(cli), env), boost::asio::use_future);
        io.run();
        return fut.get();
    }

    static Cli start_cli(fs::path config, bool env_only, std::optional<std::string> level = std::nullopt) {
        Cli c;
        c.config = std::move(config);
        c.log_level = std::move(level);
        c.command = Start{env_only};
        return c;
    }

    fs::path dir;
    std::ostringstream out;
    DispatchEnv env;
    bool started = false;
    Config config;
    std::optional<fs::path> config_path;
    std::optional<TestFsLsm> fs_lsm_args;
};

}  // namespace

TEST_F(Dispatch, StartFromFileKeepsPathAsGiven) {
    // Makes the relative "local.toml" resolve against the test directory.
    fs::current_path(dir);
    ASSERT_TRUE(dispatch(start_cli("local.toml", false)).has_value());
    ASSERT_TRUE(started);
    EXPECT_EQ(config.agent.mode, AgentMode::Local);
    EXPECT_EQ(config_path, fs::path("local.toml"));  // not resolved
    // No --log-level: the configuration's level.
    EXPECT_EQ(log::root()->level(), spdlog::level::debug);
}

TEST_F(Dispatch, EnvOnlyIgnoresExistingFile) {
    ::setenv("KORVANE_MODE", "local", 1);
    // The file path is ignored in env-only mode. The upper-case CLI level applies to every logger,
    // including ones created later.
    ASSERT_TRUE(dispatch(start_cli(dir / "local.toml", true, "WARN")).has_value());
    ASSERT_TRUE(started);
    EXPECT_FALSE(config_path);
    EXPECT_EQ(config.agent.log_level, "info");  // the file's "debug" was not read
    EXPECT_EQ(log::get("anything")->level(), spdlog::level::warn);
}

TEST_F(Dispatch, MissingFileFallsBackToEnvironment) {
    ::setenv("KORVANE_MODE", "local", 1);
    // With the file missing, loading falls back to the environment. The unknown "bogus" CLI level
    // is not an error, and logging ends up at info.
    ASSERT_TRUE(dispatch(start_cli(dir / "missing.toml", false, "bogus")).has_value());
    EXPECT_FALSE(config_path);
    EXPECT_EQ(log::root()->level(), spdlog::level::info);
}

TEST_F(Dispatch, ConfigurationFailuresCarryTheirContext) {
    // With neither a file nor KORVANE_MODE, the environment configuration is in backend mode and
    // fails on the missing key; that failure is the first cause.
    auto r = dispatch(start_cli(dir / "missing.toml", false));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(started);
    EXPECT_EQ(r.error().message(),
              "Configuration file not found and KORVANE_API_KEY not set. Either create a config file or set "
              "environment variables.");
    EXPECT_EQ(r.error().causes().at(0),
              "Invalid configuration: KORVANE_API_KEY environment variable is required in backend mode");
    // Logging was never set up.
    EXPECT_EQ(log::root()->level(), spdlog::level::off);

    // The path exists as a directory, so it is read instead of falling back, and the read error is
    // wrapped.
    r = dispatch(start_cli(dir, false));  // a directory exists but cannot be read
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to load configuration");
    EXPECT_EQ(r.error().causes().at(0).rfind("Failed to read config file: ", 0), 0u);

    // Env-only mode without KORVANE_MODE fails under its own context message.
    r = dispatch(start_cli(dir / "local.toml", true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to load configuration from environment");
    EXPECT_FALSE(started);
}

TEST_F(Dispatch, TestFsLsmSetsUpLoggingAtInfo) {
    Cli c;
    c.command = TestFsLsm{"/etc/x", {}, {}, {}, 5};
    ASSERT_TRUE(dispatch(c).has_value());
    ASSERT_TRUE(fs_lsm_args);
    EXPECT_EQ(fs_lsm_args->deny, "/etc/x");
    EXPECT_EQ(fs_lsm_args->duration, 5u);
    EXPECT_EQ(log::root()->level(), spdlog::level::info);
}

TEST_F(Dispatch, MaintenanceCommandsSetUpNoLogging) {
    Cli c;
    c.command = ShowBaseline{};
    ASSERT_TRUE(dispatch(c).has_value());
    // ShowBaseline writes to env.out; the count is part of its output.
    EXPECT_NE(out.str().find("(48 rules)"), std::string::npos);
    c.command = Status{};
    auto r = dispatch(c);
    ASSERT_FALSE(r.has_value());
    // Status runs pgrep through env.run, and the hook's failure surfaces under this message.
    EXPECT_EQ(r.error().message(), "Failed to execute pgrep");
    EXPECT_EQ(log::root()->level(), spdlog::level::off);
}
