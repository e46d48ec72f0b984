/*
 * Sends a parsed Cli to its command through a DispatchEnv that holds the output stream, the host
 * paths, the command runner and the two long-running bodies; system_dispatch_env fills it with the
 * real ones. `start` loads its configuration and sets up logging before calling its body, and
 * `test-fs-lsm` sets up logging only. The remaining commands run synchronously through one
 * std::visit. end_process leaves the process without normal unwinding.
 */
#include "main/dispatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "main/config_source.hpp"
#include "main/start.hpp"
#include "main/fs_lsm_self_check.hpp"
#include "util/log.hpp"

namespace korvane::cli {

namespace {

// Merges the lambdas below into one callable for std::visit; the deduction guide lets it be built
// without naming their types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Any stat failure counts as absent, a permission error included, so such a file falls through to
// the environment.
bool path_exists(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

constexpr const char* kNoConfig =
    "Configuration file not found and KORVANE_API_KEY not set. Either create a config file or set environment "
    "variables.";

// Chooses the configuration source. --env-only forces the environment. Otherwise an existing file
// at cli.config is loaded and its path is passed on. Failing that, the environment is tried, and a
// failure there gets kNoConfig as context. Logging is set up only after a load succeeds, so load
// failures are returned rather than logged.
boost::asio::awaitable<Result<void>> start_command(const Cli& cli, const Start& start, const StartBody& body) {
    std::optional<std::filesystem::path> config_path;
    Result<Config> loaded;
    if (start.env_only) {
        loaded = load_config_from_env_checked();
        if (!loaded) co_return fail(std::move(loaded).error().context("Failed to load configuration from environment"));
    } else if (path_exists(cli.config)) {
        loaded = load_config_file_checked(cli.config);
        if (!loaded) co_return fail(std::move(loaded).error().context("Failed to load configuration"));
        config_path = cli.config;
    } else {
        loaded = load_config_from_env_checked();
        if (!loaded) co_return fail(std::move(loaded).error().context(kNoConfig));
    }
    Config config = std::move(loaded).value();
    // A --log-level given on the command line overrides the configured level.
    log::setup(log::parse_level(cli.log_level ? *cli.log_level : config.agent.log_level), log::color_from_env());
    co_return co_await body(std::move(config), std::move(config_path));
}

}  // namespace

DispatchEnv system_dispatch_env() {
    return DispatchEnv{&std::cout, HostPaths::system(), &run_command, &run_agent, &run_fs_lsm_self_check};
}

boost::asio::awaitable<Result<void>> dispatch_command(Cli cli, DispatchEnv env) {
    std::ostream& out = *env.out;
    if (auto* start = std::get_if<Start>(&cli.command)) co_return co_await start_command(cli, *start, env.start);
    if (auto* t = std::get_if<TestFsLsm>(&cli.command)) {
        // With no configuration to read, the level defaults to info.
        log::setup(log::parse_level(cli.log_level ? *cli.log_level : "info"), log::color_from_env());
        co_return co_await env.test_fs_lsm(std::move(*t));
    }
    co_return std::visit(
        Overloaded{
            [&](const Stop&) { return stop_agent(out, env.paths, env.run); },
            [&](const Status&) { return show_status(out, env.paths, env.run); },
            [&](const Validate&) -> Result<void> {
                // A configuration error ends the process at once with status 1 instead of
                // returning an error; every other outcome returns success.
                if (validate_config_file(cli.config, out) == ValidateOutcome::ConfigError) end_process(1);
                return {};
            },
            [&](const Info&) -> Result<void> {
                print_system_info(out, env.paths);
                return {};
            },
            [&](const ShowBaseline&) -> Result<void> {
                print_system_baseline(out);
                return {};
            },
            [&](const auto&) -> Result<void> { return fail("unreachable command"); },
        },
        cli.command);
}

// Flushes the logger, then the C++ streams, then all C streams, because _exit skips the flushing
// that a normal exit would do.
void end_process(int status) {
    log::flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace korvane::cli
