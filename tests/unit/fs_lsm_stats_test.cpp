// The statistics file of the file-access backend: its exact format and its
// safe replacement.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/fs_lsm/stats_dump.hpp"
#include "log_capture.hpp"
#include "support/temp_host.hpp"

namespace korvane::fs_lsm {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as text so the tests can compare it byte for byte with serialize_stats.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each StatsDir is a fresh temporary directory. names() sorts the entries so comparisons do not
// depend on directory iteration order.
struct StatsDir {
    test::TempDir tmp{"fs_lsm_stats"};
    fs::path path = tmp.path();
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(FsLsmStats, SerialisesCompactlyInFileOrder) {
    FsLsmStats s;
    s.opens = 12;
    s.denies = 3;
    s.tail_dirty = 0;
    s.rule_reloads = 2;
    s.inode_refreshes = 1;
    s.throttle_drops = 7;
    s.active_trie = 1;
    s.timestamp_unix_ns = 1765700000123456789ULL;
    // The output is compact JSON with no spaces and its keys in a fixed order, so any change to
    // the field order changes the file.
    EXPECT_EQ(serialize_stats(s),
              "{\"opens\":12,\"denies\":3,\"tail_dirty\":0,\"rule_reloads\":2,\"inode_refreshes\":1,"
              "\"throttle_drops\":7,\"active_trie\":1,\"timestamp_unix_ns\":1765700000123456789}");

    // The timestamp is a 128-bit number and stays a plain integer beyond 64 bits.
    s.timestamp_unix_ns = static_cast<unsigned __int128>(UINT64_MAX) * 10 + 5;
    EXPECT_NE(serialize_stats(s).find("\"timestamp_unix_ns\":184467440737095516155}"), std::string::npos);
    s.timestamp_unix_ns = 0;
    EXPECT_NE(serialize_stats(s).find("\"timestamp_unix_ns\":0}"), std::string::npos);
}

TEST(FsLsmStats, SnapshotReadsTheSharedCounters) {
    FsLsmShared shared;
    shared.opens = 5;
    shared.denies = 4;
    shared.tail_dirty = 3;
    shared.rule_reloads = 2;
    shared.inode_refreshes = 1;
    shared.throttle_drops = 9;
    // The bool active_trie becomes 1 in the snapshot, and deny_events is not copied. The timestamp
    // comes from the clock, so the test only checks it is later than 1.6e18 ns.
    shared.active_trie = true;
    shared.deny_events = 77;  // not part of the file
    auto s = take_stats_snapshot(shared);
    EXPECT_EQ(s.opens, 5u);
    EXPECT_EQ(s.denies, 4u);
    EXPECT_EQ(s.tail_dirty, 3u);
    EXPECT_EQ(s.rule_reloads, 2u);
    EXPECT_EQ(s.inode_refreshes, 1u);
    EXPECT_EQ(s.throttle_drops, 9u);
    EXPECT_EQ(s.active_trie, 1);
    EXPECT_GT(s.timestamp_unix_ns, static_cast<unsigned __int128>(1'600'000'000ULL) * 1'000'000'000ULL);
}

TEST(FsLsmStats, WriteReplacesTheFileWith0644AndLeavesNoTemporary) {
    StatsDir dir;
    auto path = dir.path / "stats.json";
    FsLsmStats s;
    s.opens = 1;
    // With a 077 umask the file would come out 0600 if created with default permissions, so 0644
    // shows the mode is set explicitly.
    mode_t old = ::umask(077);  // the file's mode does not depend on the umask
    write_stats_file(s, path);
    ::umask(old);
    EXPECT_EQ(slurp(path), serialize_stats(s));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    s.opens = 2;
    write_stats_file(s, path);
    EXPECT_EQ(slurp(path), serialize_stats(s));
    // After the second write the directory holds only stats.json, so no temporary file is left
    // behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"stats.json"});
}

TEST(FsLsmStats, PlantedLinksAreNeverWrittenThrough) {
    StatsDir dir;
    auto victim = dir.path / "victim";
    { std::ofstream(victim) << "precious"; }
    auto path = dir.path / "stats.json";
    // The old fixed temporary names and the target itself as links to the victim.
    fs::create_symlink(victim, dir.path / "stats.json.tmp");
    fs::create_symlink(victim, dir.path / ".stats.json.tmp");
    fs::create_symlink(victim, path);
    FsLsmStats s;
    s.denies = 42;
    write_stats_file(s, path);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(slurp(path), serialize_stats(s));
}

TEST(FsLsmStats, MissingDirectoryGivesAWarningAndNoFile) {
    testing::LogCapture cap("backend::fs_lsm::stats_dump");
    StatsDir dir;
    auto path = dir.path / "missing" / "stats.json";
    // write_stats_file does not create a missing parent: it writes no file and logs a warning
    // naming the directory and the OS error.
    write_stats_file(FsLsmStats{}, path);
    EXPECT_FALSE(fs::exists(path));
    bool warned = false;
    for (const auto& l : cap.lines())
        if (l.find("warning fs_lsm: stats temp write to " + (dir.path / "missing").string()) == 0 &&
            l.find("failed: No such file or directory (os error 2)") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
}

TEST(FsLsmStats, ParentDirectoriesAreCreated0755) {
    StatsDir dir;
    // Under a 022 umask, each new directory must come out 0755.
    mode_t old = ::umask(022);
    auto r = create_stats_parent(dir.path / "a" / "b" / "stats.json");
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "a" / "b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A bare file name has no parent to create and succeeds. A parent path that passes through a
    // regular file fails.
    EXPECT_TRUE(create_stats_parent("stats.json"));  // no directory part: nothing to create

    { std::ofstream(dir.path / "file") << "x"; }
    EXPECT_FALSE(create_stats_parent(dir.path / "file" / "stats.json"));
}

TEST(FsLsmStats, DefaultPathIsUnderRunKorvane) { EXPECT_EQ(default_stats_path(), "/run/korvane/fs_lsm_stats.json"); }

}  // namespace
}  // namespace korvane::fs_lsm
