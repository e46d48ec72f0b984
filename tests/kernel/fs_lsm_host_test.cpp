// File-access pieces that need root on this host: the start-up scan inside a
// private PID namespace, and loading the kernel object where BPF LSM is off.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/fs_lsm/bpf_object.hpp"
#include "backend/fs_lsm/proc_scan.hpp"
#include "bpf_support/libbpf_log.hpp"

namespace korvane::fs_lsm {
namespace {

// Runs body in a child that is pid 1 of a new PID namespace with its own
// /proc; returns the child's exit status.
int in_private_pid_namespace(int (*body)()) {
    pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
        pid_t inner = ::fork();
        if (inner == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(92);
            _exit(body());
        }
        int st = 0;
        ::waitpid(inner, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 93);
    }
    int st = 0;
    ::waitpid(outer, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

pid_t spawn_with_marker(const char* marker) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The marker is the shell's $0; the shell keeps running (no exec of
        // its last command) so it stays in the command line.
        ::execl("/bin/sh", "sh", "-c", "sleep 30; :", marker, static_cast<char*>(nullptr));
        _exit(99);
    }
    return pid;
}

int scan_body() {
    pid_t a = spawn_with_marker("--korvane-scan-marker");
    pid_t b = spawn_with_marker("--something-else");
    ::usleep(300 * 1000);
    std::vector<std::string> pats = {"korvane-scan-marker"};
    auto r = scan_proc_for_argv_targets(pats, 100);
    int rc = 0;
    if (!r) rc = 10;
    else if (r->size() != 1) rc = 11;
    else if (r->front().tgid != static_cast<std::uint32_t>(a)) rc = 12;
    else {
        std::ifstream in("/proc/" + std::to_string(a) + "/stat");
        std::string line;
        std::getline(in, line);
        auto ticks = parse_stat_starttime(line);
        if (!ticks || *ticks * 10'000'000ULL != r->front().start_ns) rc = 13;
    }
    ::kill(a, SIGKILL);
    ::kill(b, SIGKILL);
    ::waitpid(a, nullptr, 0);
    ::waitpid(b, nullptr, 0);
    return rc;
}

TEST(FsLsmHost, ProcScanInPrivatePidNamespaceFindsOnlyTheMarkedProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
    EXPECT_EQ(in_private_pid_namespace(scan_body), 0)
        << "10: scan failed, 11: wrong count, 12: wrong pid, 13: wrong start time";
}

TEST(FsLsmHost, LoadOnAKernelWithoutBpfLsmNamesTheProbe) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to load eBPF programs";
    std::ifstream lsm("/sys/kernel/security/lsm");
    std::string list;
    std::getline(lsm, list);
    if (("," + list + ",").find(",bpf,") != std::string::npos)
        GTEST_SKIP() << "BPF LSM is active here; the VM tier covers loading";
    bpf::install_libbpf_log();
    auto obj = FsLsmObject::load();
    ASSERT_FALSE(obj);
    std::string text = fmt_fs_lsm_error(obj.error());
    EXPECT_NE(text.find("BPF LSM probe-load failed: "), std::string::npos) << text;
    EXPECT_FALSE(obj.error().is_environment_incompatible());
}

}  // namespace
}  // namespace korvane::fs_lsm
