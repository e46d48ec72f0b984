#pragma once
// Body of the hidden `test-fs-lsm` command: runs the file-access control on
// its own for a while and checks its counters. Logging is set up before.

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"
#include "util/error.hpp"

namespace korvane {

boost::asio::awaitable<Result<void>> run_test_fs_lsm(cli::TestFsLsm args);

}  // namespace korvane
