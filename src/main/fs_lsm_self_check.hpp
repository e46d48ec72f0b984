#pragma once
// Body of the hidden `test-fs-lsm` command: runs the file-access control on
// its own for a while and checks its counters. Logging is set up before.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"
#include "util/error.hpp"

namespace korvane {

inline constexpr const char* DEFAULT_TEST_TARGET = "/root/cat-test";
// Under /run/korvane (not a shared, world-writable directory), and apart from
// the agent's own statistics file so that a run never overwrites it.
inline constexpr const char* TEST_STATS_PATH = "/run/korvane/test_fs_lsm_stats.json";

boost::asio::awaitable<Result<void>> run_fs_lsm_self_check(cli::TestFsLsm args);

Error fs_open_counter_error(std::uint64_t duration);

}  // namespace korvane
