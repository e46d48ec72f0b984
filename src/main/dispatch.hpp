#pragma once
// Runs the chosen command: configuration and logging set-up for `start` and
// `test-fs-lsm`, plain maintenance commands otherwise.

#include <ostream>

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"
#include "main/maintenance.hpp"
#include "util/error.hpp"
#include "util/host_paths.hpp"

namespace korvane::cli {

struct DispatchEnv {
    std::ostream* out;
    HostPaths paths;
    CommandRunner run;
};

DispatchEnv system_dispatch_env();

boost::asio::awaitable<Result<void>> dispatch_command(Cli cli, DispatchEnv env);

// Flushes logs and standard streams and leaves without running static
// destructors, which could race threads still alive (abandoned script
// evaluations, runtime workers).
[[noreturn]] void end_process(int status);

}  // namespace korvane::cli
