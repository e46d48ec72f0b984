// Cgroup resolution against an injected cgroup v2 root and an injected
// /proc/self/cgroup (this host runs a hybrid hierarchy with cgroup v2 below
// /sys/fs/cgroup/unified).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/fs_lsm/cgroup_track.hpp"
#include "log_capture.hpp"
#include "support/temp_host.hpp"

namespace korvane::fs_lsm {
namespace {

namespace fs = std::filesystem;

// Mount point of a cgroup2 file system visible to this process, if any.
std::optional<fs::path> cgroup2_mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string f[5];
        for (auto& x : f) head >> x;
        return fs::path(f[4]);
    }
    return std::nullopt;
}

struct FakeProc {
    fs::path dir;
    explicit FakeProc(const std::string& self_cgroup) {
        char tmpl[] = "/tmp/fs_lsm_proc_XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "self");
        std::ofstream(dir / "self" / "cgroup") << self_cgroup;
    }
    ~FakeProc() { fs::remove_all(dir); }
    CgroupEnv env(const fs::path& root) const {
        CgroupEnv e;
        e.root = root;
        e.host.proc = dir;
        return e;
    }
};

class CgroupResolution : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = cgroup2_mount();
        if (!m) GTEST_SKIP() << "no cgroup v2 file system is mounted on this host";
        root_ = *m;
    }
    fs::path root_;
};

TEST_F(CgroupResolution, UnifiedRootAndProcFilePass) {
    FakeProc proc("\n0::/user.slice/session.scope\r\n  \n");
    EXPECT_TRUE(check_cgroup_v2(proc.env(root_)));
}

TEST_F(CgroupResolution, HybridOrV1ProcFileIsRefusedWithTheLineQuoted) {
    FakeProc proc("1:name=systemd:/init.scope\n0::/init.scope\n");
    auto r = check_cgroup_v2(proc.env(root_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CgroupTrackError::Kind::NotUnifiedV2);
    EXPECT_EQ(r.error().text,
              "/proc/self/cgroup contains a non-v2 line: \"1:name=systemd:/init.scope\" (host is in cgroup v1 or "
              "hybrid mode)");
    EXPECT_TRUE(fmt_cgroup_error(r.error()).starts_with("fs_lsm.target_cgroups requires a unified cgroup v2 host."));

    FakeProc blank("\n  \n");
    auto b = check_cgroup_v2(blank.env(root_));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text, "/proc/self/cgroup has no `0::` v2 unified line");
}

TEST(CgroupCheck, NonCgroupRootIsRefusedByItsFileSystemType) {
    FakeProc proc("0::/\n");
    auto r = check_cgroup_v2(proc.env("/proc"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CgroupTrackError::Kind::NotUnifiedV2);
    EXPECT_EQ(r.error().text, "/proc f_type = 0x9fa0, expected CGROUP2_SUPER_MAGIC (0x63677270)");

    auto missing = check_cgroup_v2(proc.env("/nonexistent-cgroup-root"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CgroupTrackError::Kind::StatfsFailed);
}

TEST_F(CgroupResolution, EntriesResolveToTheDirectoryIdAndMissingOnesWait) {
    // A child cgroup of the root, else the root (existing ones only; nothing is created).
    std::string child;
    for (const auto& e : fs::directory_iterator(root_))
        if (e.is_directory()) {
            child = e.path().filename().string();
            break;
        }
    if (child.empty()) child = ".";  // the root cgroup itself
    FakeProc proc("0::/\n");
    testing::LogCapture cap("backend::fs_lsm::cgroup_track");
    std::vector<std::string> entries = {child, (root_ / child).string(), "korvane-no-such.slice/x.service"};
    auto t = resolve_target_cgroups(entries, proc.env(root_));
    ASSERT_TRUE(t) << fmt_cgroup_error(t.error());
    ASSERT_EQ(t->cgroups.size(), 3u);

    struct stat st {};
    ASSERT_EQ(::stat((root_ / child).c_str(), &st), 0);
    // On cgroup v2 the id bpf_get_current_cgroup_id() returns is the directory's inode number.
    EXPECT_EQ(t->cgroups[0].path, (root_ / child).string());
    EXPECT_EQ(t->cgroups[0].id, std::optional<std::uint64_t>(st.st_ino));
    EXPECT_EQ(t->cgroups[1].path, (root_ / child).string());  // absolute entries replace the root
    EXPECT_EQ(t->cgroups[1].id, t->cgroups[0].id);
    EXPECT_EQ(t->cgroups[2].path, (root_ / "korvane-no-such.slice/x.service").string());
    EXPECT_FALSE(t->cgroups[2].id);
    EXPECT_TRUE(cap.contains("warning fs_lsm: cgroup " + t->cgroups[2].path +
                             " does not exist yet — will resolve when systemd creates it"));
}

TEST(CgroupCheck, EmptyListNeedsNoCgroupV2) {
    CgroupEnv env;
    env.root = "/nonexistent-cgroup-root";
    auto t = resolve_target_cgroups({}, env);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->cgroups.empty());

    CgroupTracker tracker;
    tracker.env = env;
    tracker.cgroups.push_back({7, "a", "/x/a"});
    EXPECT_TRUE(replace_paths(tracker, {}));
    EXPECT_TRUE(tracker.cgroups.empty());
}

TEST(CgroupCheck, ReplaceKeepsTheTrackerOnFailure) {
    CgroupEnv env;
    env.root = "/nonexistent-cgroup-root";
    CgroupTracker tracker;
    tracker.env = env;
    tracker.cgroups.push_back({7, "a", "/x/a"});
    std::vector<std::string> next = {"b"};
    EXPECT_FALSE(replace_paths(tracker, next));
    ASSERT_EQ(tracker.cgroups.size(), 1u);
    EXPECT_EQ(tracker.cgroups[0].configured, "a");
}

TEST(CgroupCheck, PathErrors) {
    auto nul = cgroup_id_for_path(std::string("/sys/fs/cgroup/a\0b", 18));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, CgroupTrackError::Kind::PathHasNul);
    auto missing = cgroup_id_for_path("/nonexistent-cgroup-root/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CgroupTrackError::Kind::NameToHandleAt);
    EXPECT_EQ(fmt_cgroup_error(missing.error()),
              "fs_lsm: name_to_handle_at(/nonexistent-cgroup-root/x) failed: No such file or directory (os error 2)");
}

// The processes the start-up scan (and a cgroup that appears, or a re-read
// list) tags: those of the present target cgroups and of every cgroup below
// them, each once, never the agent, a sibling, a linked cgroup or a process
// that is gone. The start time goes with each pid so that a pid reused before
// the tag is written is not tagged.
TEST(CgroupMembers, EveryProcessOfATargetCgroupAndItsDescendantsOnce) {
    test::TempHost host;
    const fs::path cg = host.paths().sys / "fs/cgroup";
    auto procs = [&](const std::string& rel, const std::string& text) {
        host.write(fs::relative(cg / rel / "cgroup.procs", host.root()), text);
    };
    auto proc = [&](std::uint32_t pid, std::uint64_t starttime) {
        host.write("proc/" + std::to_string(pid) + "/stat",
                   std::to_string(pid) + " (p) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " +
                       std::to_string(starttime) + " 0 0\n");
    };
    procs("agents", "10\n4242\n11\n");       // the agent's own pid is skipped
    procs("agents/a", "12\n");
    procs("agents/a/b/c", "13\n14\n");       // 14 is gone: no stat
    procs("agents/a/b", "");                  // empty cgroup, members below
    procs("agents/only-dirs/x", "15\n");
    procs("other", "20\n");                   // a sibling: not a target
    fs::create_directory_symlink(cg / "other", cg / "agents/link");
    for (std::uint32_t pid : {10u, 11u, 12u, 13u, 15u, 20u, 4242u}) proc(pid, pid * 2);

    CgroupTracker t;
    t.cgroups = {{1, "agents", (cg / "agents").string()},
                 {std::nullopt, "later", (cg / "later").string()},  // not there yet
                 {2, "agents/a", (cg / "agents/a").string()},        // inside another target
                 {1, "agents", (cg / "agents").string()}};
    auto dirs = present_cgroup_paths(t);
    EXPECT_EQ(dirs, (std::vector<std::string>{(cg / "agents").string(), (cg / "agents/a").string()}));

    auto got = cgroup_members(dirs, 100, host.paths(), 4242);
    std::vector<std::uint32_t> pids;
    for (const auto& m : got) {
        EXPECT_EQ(m.start_ns, m.tgid * 2ULL * 10'000'000ULL) << m.tgid;
        pids.push_back(m.tgid);
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{10, 11, 12, 13, 15}));

    // A target directory that cannot be read (removed meanwhile) gives nothing.
    std::vector<std::string> gone = {(cg / "later").string()};
    EXPECT_TRUE(cgroup_members(gone, 100, host.paths(), 4242).empty());
}

}  // namespace
}  // namespace korvane::fs_lsm
