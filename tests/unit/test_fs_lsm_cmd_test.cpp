// The test-fs-lsm command's checks before any kernel work.
#include <filesystem>

#include <gtest/gtest.h>

#include "main/fs_lsm_self_check.hpp"
#include "support/run_async.hpp"

namespace korvane {
namespace {

// Runs the self-check coroutine to completion through run_async so each test can inspect the
// returned Result synchronously.
Result<void> run_cmd(cli::TestFsLsm args) { return testing::run_async(run_fs_lsm_self_check(std::move(args))); }

TEST(TestFsLsmCommand, TargetsAreCheckedBeforeAnyKernelWork) {
    cli::TestFsLsm missing;
    missing.deny = "/etc/shadow";
    // A missing target fails at canonicalization, with the flag and path in the message and the OS
    // error text as the only cause.
    missing.target = {"/nonexistent-korvane-target"};
    auto r = run_cmd(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "canonicalize --target /nonexistent-korvane-target");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    cli::TestFsLsm dir;
    // This path canonicalizes to /tmp, and the error reports that resolved path, so the
    // regular-file check runs after canonicalization.
    dir.target = {"/tmp/../tmp"};
    auto d = run_cmd(dir);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "--target must be a regular file (got /tmp: file_type=directory)");
}

TEST(TestFsLsmCommand, DefaultTargetIsRootCatTest) {
    // If the default path exists, canonicalization would succeed and the command would go on to
    // kernel work, so the test is skipped.
    if (std::filesystem::exists(DEFAULT_TEST_TARGET)) GTEST_SKIP() << DEFAULT_TEST_TARGET << " exists on this host";
    auto r = run_cmd(cli::TestFsLsm{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "canonicalize --target /root/cat-test");
}

TEST(TestFsLsmCommand, OpenCounterFailureNamesTheRequestedDuration) {
    // The seconds argument appears in the message as "30s".
    EXPECT_EQ(fs_open_counter_error(30).message(),
              "fs_open_counter did not increment in 30s — lsm/file_open is not firing");
}

}  // namespace
}  // namespace korvane
