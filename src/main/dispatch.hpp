#pragma once
// Runs the chosen command: configuration and logging set-up for `start` and
// `test-fs-lsm`, plain maintenance commands otherwise.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

#include <boost/asio/awaitable.hpp>

#include "config/types.hpp"
#include "main/cli.hpp"
#include "main/maintenance.hpp"
#include "util/error.hpp"
#include "util/host_paths.hpp"

namespace korvane::cli {

using StartBody = std::function<boost::asio::awaitable<Result<void>>(Config, std::optional<std::filesystem::path>)>;
using TestFsLsmBody = std::function<boost::asio::awaitable<Result<void>>(TestFsLsm)>;

struct DispatchEnv {
    std::ostream* out;
    HostPaths paths;
    CommandRunner run;
    StartBody start;            // run_agent
    TestFsLsmBody test_fs_lsm;  // run_fs_lsm_self_check
};

DispatchEnv system_dispatch_env();

boost::asio::awaitable<Result<void>> dispatch_command(Cli cli, DispatchEnv env);

// Flushes logs and standard streams and leaves without running static
// destructors, which could race threads still alive (abandoned script
// evaluations, runtime workers).
[[noreturn]] void end_process(int status);

}  // namespace korvane::cli
