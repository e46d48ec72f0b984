// Every kernel test runs in a mount namespace of its own with a fresh bpffs
// on /sys/fs/bpf: what a test pins there (the SYN recorder of the steering
// rules, the file-access tags) never reaches the machine's own bpffs, and
// goes with the process. Child processes (iptables, ip netns exec, the
// agent's binary) inherit it.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"

namespace {

class PrivateBpffs : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;  // such tests skip; nothing can pin
        // Before any thread starts: a process with threads cannot leave its
        // mount namespace.
        if (::unshare(CLONE_NEWNS) != 0) FAIL() << "unshare(CLONE_NEWNS): " << korvane::errno_text(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            FAIL() << "making / private: " << korvane::errno_text(errno);
        if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0)
            FAIL() << "mounting a private bpffs on /sys/fs/bpf: " << korvane::errno_text(errno);
    }
};

[[maybe_unused]] ::testing::Environment* const kPrivateBpffs =
    ::testing::AddGlobalTestEnvironment(new PrivateBpffs);

}  // namespace
