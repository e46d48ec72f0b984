// Preflight checks against fake /proc and /sys trees, and the error texts and
// kinds of the file-access backend.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/fs_lsm/error.hpp"
#include "backend/fs_lsm/preflight.hpp"

namespace korvane::fs_lsm {
namespace {

namespace fs = std::filesystem;
using K = PreflightError::Kind;

// Each test gets a fake root in which every check passes. It has a proc/self/exe link to a fake
// agent binary, an LSM list that contains "bpf", a non-empty BTF file, and env_ hooks that report
// euid 0, self pid 100, a kernel release and an accepted bpf_loop probe. Each test then breaks
// exactly one of these.
class Preflight : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the pid and the test name so concurrent runs and tests never
        // share a tree. remove_all clears anything left by an earlier run that did not reach
        // TearDown.
        root_ = fs::temp_directory_path() / ("korvane-preflight-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "proc/self");
        fs::create_directories(root_ / "sys/kernel/security");
        fs::create_directories(root_ / "sys/kernel/btf");
        fs::create_directories(root_ / "bin");
        env_.paths.proc = root_ / "proc";
        env_.paths.sys = root_ / "sys";
        env_.euid = [] { return 0u; };
        env_.self_pid = [] { return 100; };
        env_.release = [] { return std::optional<std::string>("5.15.0-91-generic"); };
        env_.probe_bpf_loop = [] { return BpfLoopProbeResult{7, 0, {}}; };
        agent_ = touch("bin/agent");
        fs::create_symlink(agent_, root_ / "proc/self/exe");
        write("sys/kernel/security/lsm", "lockdown,capability,landlock,bpf\n");
        write("sys/kernel/btf/vmlinux", "BTF");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string touch(const std::string& rel) {
        write(rel, "x");
        return (root_ / rel).string();
    }
    // Parent directories are created first, and ofstream truncates, so calling write again
    // replaces a file's whole content.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    // Process pid with parent ppid whose executable is exe (empty: unreadable link).
    void process(int pid, int ppid, const std::string& exe) {
        // The PPid line ends in "\r\n" and sits between other keys, so the parser must find PPid
        // by its key and tolerate a carriage return after the number.
        write("proc/" + std::to_string(pid) + "/status", "Name:\tx\nPPid:\t" + std::to_string(ppid) + "\r\nUid:\t0\n");
        // With no exe link, reading the process's executable fails, which is how the ancestor walk
        // sees an unreadable process.
        if (!exe.empty()) fs::create_symlink(exe, root_ / "proc" / std::to_string(pid) / "exe");
    }

    fs::path root_;
    PreflightEnv env_;
    std::string agent_;
};

TEST_F(Preflight, NotRootComesFirst) {
    // The euid check fails first even with no targets, and the message reports the euid the hook
    // returned.
    env_.euid = [] { return 1000u; };
    auto r = check_self_protection(std::vector<std::string>{}, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_preflight_error(r.error()), "fs_lsm requires root (geteuid() == 0); current euid is 1000");
}

TEST_F(Preflight, NoTargetsReadsNothing) {
    // proc points at a missing directory and the check still succeeds, showing that an empty
    // target list reads nothing from /proc.
    env_.paths.proc = root_ / "missing";
    EXPECT_TRUE(check_self_protection(std::vector<std::string>{}, env_));
}

TEST_F(Preflight, TargetsAreCanonicalisedAndComparedWithSelfAndAncestors) {
    auto shell = touch("bin/shell");
    auto other = touch("bin/other");
    // The chain runs from self 100 to 50, 40 and 1. pid 50 has no exe, so the walk must skip it
    // and continue upward.
    process(100, 50, "");      // own status
    process(50, 40, "");       // unreadable exe: skipped, walk goes on
    process(40, 1, shell);
    process(1, 0, other);

    // A target that does not exist fails with a Canonicalize error whose text ends in the OS error
    // message and number.
    std::vector<std::string> missing = {(root_ / "bin/nope").string()};
    auto m = check_self_protection(missing, env_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, K::Canonicalize);
    EXPECT_EQ(fmt_preflight_error(m.error()),
              "fs_lsm: failed to canonicalize " + missing[0] + ": No such file or directory (os error 2)");

    // The target is a symlink to the agent, so it only matches after canonicalization. The
    // reported path is the canonical agent path, not the link.
    fs::create_symlink(agent_, root_ / "bin/agent-link");
    std::vector<std::string> self = {other, (root_ / "bin/agent-link").string()};
    auto s = check_self_protection(self, env_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, K::SelfInTargets);
    EXPECT_EQ(s.error().path, fs::canonical(agent_).string());

    // "bin/../bin/shell" canonicalizes to the shell, which is pid 40's executable, so the error
    // names that ancestor's pid and canonical exe.
    std::vector<std::string> by_shell = {(root_ / "bin/../bin/shell").string()};
    auto a = check_self_protection(by_shell, env_);
    ASSERT_FALSE(a);
    EXPECT_EQ(fmt_preflight_error(a.error()), "fs_lsm self-protection: ancestor process pid=40 exe=" +
                                                  fs::canonical(shell).string() +
                                                  " is in target_binaries — refusing to start");

    // Process 1 is examined like any other ancestor.
    std::vector<std::string> init = {other};
    auto i = check_self_protection(init, env_);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().pid, 1u);

    // A target that is neither the agent nor any ancestor's executable passes.
    std::vector<std::string> unrelated = {touch("bin/unrelated")};
    EXPECT_TRUE(check_self_protection(unrelated, env_));
}

TEST_F(Preflight, AncestorWalkStopsAfterSixtyFourSteps) {
    auto shell = touch("bin/shell");
    // Each pid's parent is pid + 1, so pid 101 is the first ancestor of self 100 and pid 165 is
    // the 65th. The walk never reaches 165, so the shell target is accepted.
    for (int pid = 100; pid < 170; ++pid) process(pid, pid + 1, pid == 165 ? shell : "");
    std::vector<std::string> targets = {shell};
    EXPECT_TRUE(check_self_protection(targets, env_));  // pid 165 is the 65th ancestor
    // The directory is removed before process() runs again because create_symlink throws when the
    // exe link already exists. This also moves the shell to pid 164, the 64th ancestor, which is
    // the last one the walk checks.
    fs::remove_all(root_ / "proc/165");
    process(165, 166, "");
    fs::remove_all(root_ / "proc/164");
    process(164, 165, shell);  // the 64th
    EXPECT_FALSE(check_self_protection(targets, env_));
}

TEST_F(Preflight, SelfExeUnreadable) {
    // Without the self exe link, a non-empty target list fails, and the message names
    // /proc/self/exe rather than the fake root path.
    fs::remove(root_ / "proc/self/exe");
    std::vector<std::string> targets = {touch("bin/t")};
    auto r = check_self_protection(targets, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_preflight_error(r.error()),
              "fs_lsm: failed to read /proc/self/exe: No such file or directory (os error 2)");
}

TEST_F(Preflight, KernelSupport) {
    EXPECT_TRUE(check_kernel_support(env_));

    // Entries are split on commas and trimmed of spaces, so " bpf " still counts as enabled.
    write("sys/kernel/security/lsm", " lockdown , bpf \n");
    EXPECT_TRUE(check_kernel_support(env_));

    write("sys/kernel/security/lsm", "lockdown,capability,yama,apparmor\n");
    auto no_bpf = check_kernel_support(env_);
    ASSERT_FALSE(no_bpf);
    EXPECT_EQ(no_bpf.error().kind, K::BpfLsmNotEnabled);
    std::string text = fmt_preflight_error(no_bpf.error());
    EXPECT_TRUE(text.starts_with("fs_lsm: BPF LSM not enabled in this kernel.\n/sys/kernel/security/lsm does not"));
    EXPECT_TRUE(text.ends_with("Read raw /sys/kernel/security/lsm contents: \"lockdown,capability,yama,apparmor\""))
        << text;

    // "bpf" must match a whole entry, so "bpflsm" and "xbpf" do not count.
    write("sys/kernel/security/lsm", "bpflsm,xbpf");
    EXPECT_FALSE(check_kernel_support(env_));

    // A missing LSM file is SecurityfsUnreadable, a different kind from a list without bpf.
    fs::remove(root_ / "sys/kernel/security/lsm");
    auto unreadable = check_kernel_support(env_);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, K::SecurityfsUnreadable);
    EXPECT_TRUE(fmt_preflight_error(unreadable.error())
                    .starts_with("fs_lsm: cannot read /sys/kernel/security/lsm: No such file or directory (os error 2).\n"));

    write("sys/kernel/security/lsm", "bpf");
    // An empty BTF file counts as missing, just as an absent one does.
    write("sys/kernel/btf/vmlinux", "");
    EXPECT_EQ(check_kernel_support(env_).error().kind, K::BtfMissing);
    fs::remove(root_ / "sys/kernel/btf/vmlinux");
    auto missing = check_kernel_support(env_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::BtfMissing);
    EXPECT_TRUE(fmt_preflight_error(missing.error()).starts_with("fs_lsm: kernel BTF not available — "));
}

// The probe always fails with EINVAL, and the verdict comes only from the verifier log. Logs that
// report an unknown or invalid function mean bpf_loop is missing. Any other log, including an
// empty one, means the helper exists. When it is missing, the message quotes the kernel release.
TEST_F(Preflight, BpfLoopProbeVerdicts) {
    struct Case {
        std::string log;
        bool supported;
    } cases[] = {
        {"0: (85) call unknown#181\ninvalid func unknown#181\n", false},
        {"unknown func bpf_loop#181", false},
        {"program of this type cannot use helper unknown func 181", false},
        {"R2 type=scalar expected=func\n", true},  // the helper exists, the zero callback is refused
        {"", true},
    };
    for (const auto& c : cases) {
        env_.probe_bpf_loop = [log = c.log] { return BpfLoopProbeResult{-1, EINVAL, log}; };
        auto r = check_kernel_support(env_);
        EXPECT_EQ(static_cast<bool>(r), c.supported) << c.log;
        if (!c.supported) {
            EXPECT_EQ(r.error().kind, K::BpfLoopUnsupported);
            std::string text = fmt_preflight_error(r.error());
            EXPECT_NE(text.find("Your kernel\nreports `5.15.0-91-generic`.\n"), std::string::npos) << text;
        }
    }
    env_.release = [] { return std::optional<std::string>(); };
    env_.probe_bpf_loop = [] { return BpfLoopProbeResult{-1, EINVAL, "unknown#181"}; };
    // When the release hook returns nothing, the error's text field holds "<unknown>" in place of
    // the release.
    EXPECT_EQ(check_kernel_support(env_).error().text, "<unknown>");
}

TEST(FsLsmError, BackendKindsAndTexts) {
    PreflightError btf(K::BtfMissing);
    // Environment kinds map to EnvironmentIncompatible, and the payload is the preflight text
    // prefixed with "preflight: ".
    auto env = backend_error_from_fs_lsm(FsLsmError(btf));
    EXPECT_EQ(env.kind(), backend::BackendError::Kind::EnvironmentIncompatible);
    EXPECT_EQ(env.payload(), "preflight: " + fmt_preflight_error(btf));

    for (auto k : {K::BpfLsmNotEnabled, K::SecurityfsUnreadable, K::BtfStat, K::BpfLoopUnsupported})
        EXPECT_TRUE(FsLsmError(PreflightError(k)).is_environment_incompatible());
    // Root, self-protection, self-exe and canonicalize failures are not environment problems and
    // become InitError, as a probe attach failure does.
    for (auto k : {K::NotRoot, K::SelfInTargets, K::AncestorInTargets, K::SelfExeUnreadable, K::Canonicalize}) {
        EXPECT_FALSE(FsLsmError(PreflightError(k)).is_environment_incompatible());
        EXPECT_EQ(backend_error_from_fs_lsm(FsLsmError(PreflightError(k))).kind(),
                  backend::BackendError::Kind::InitError);
    }
    EXPECT_EQ(backend_error_from_fs_lsm(program_error(probe_attach_failed_text("x"))).kind(),
              backend::BackendError::Kind::InitError);

    EXPECT_EQ(fmt_fs_lsm_error(map_error(map_missing_text("fs_events"))), "libbpf map error: fs_events map not found");
    // A map name that already ends in "_map" gets no extra " map" word: "target_pids" becomes
    // "target_pids map not found", while "nsec_per_tick_map" becomes "nsec_per_tick_map not
    // found".
    EXPECT_EQ(map_missing_text("target_pids"), "target_pids map not found in BPF object");
    EXPECT_EQ(map_missing_text("nsec_per_tick_map"), "nsec_per_tick_map not found in BPF object");
    EXPECT_EQ(fmt_fs_lsm_error(PathTooLong{300, 256}), "path too long for BPF map (300 > 256)");
    EXPECT_EQ(fmt_fs_lsm_error(NoCachedRules{}), "korvane client returned no cached rules — local mode startup race?");
    EXPECT_EQ(fmt_fs_lsm_error(NotStarted{}), "backend not started yet");
    EXPECT_EQ(fmt_fs_lsm_error(loader_error("loading kernel BTF: x")), "libbpf: loading kernel BTF: x");
    EXPECT_EQ(fmt_fs_lsm_error(program_error(program_missing_text("korvane_file_open"))),
              "libbpf program: korvane_file_open program not found");
    EXPECT_EQ(program_missing_text("korvane_probe_lsm"),
              "korvane_probe_lsm program not found in BPF object — build mismatch?");
    PolicyCompileError pe;
    pe.kind = PolicyCompileError::Kind::InvalidRule;
    pe.index = 3;
    pe.name = "n";
    pe.error = PathPatternError(PathPatternError::Kind::Empty);
    EXPECT_EQ(fmt_fs_lsm_error(pe), "policy encoder: rule 3 (n): pattern is empty");
    EXPECT_EQ(fmt_fs_lsm_error(ArgvPatternError{ArgvPatternError::Kind::TooMany, {}, 17, 16}),
              "argv pattern: too many argv patterns: 17 configured, max is 16");
    EXPECT_TRUE(nsec_per_tick_readback_text(10, 0).starts_with("nsec_per_tick_map readback failed: wrote 10, read back 0. "));
}

}  // namespace
}  // namespace korvane::fs_lsm
