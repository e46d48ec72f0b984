/*
 * Returns a failure for every call and ignores its arguments.
 */
#include "main/test_fs_lsm.hpp"

namespace korvane {

boost::asio::awaitable<Result<void>> run_test_fs_lsm(cli::TestFsLsm args) {
    (void)args;
    co_return fail("test-fs-lsm: not implemented yet");
}

}  // namespace korvane
