// Argument patterns and the start-up /proc scan against a fake /proc.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/fs_lsm/argv_pattern.hpp"
#include "backend/fs_lsm/proc_scan.hpp"
#include "backend/fs_lsm/proc_tag.hpp"
#include "support/temp_host.hpp"

namespace korvane::fs_lsm {
namespace {

using namespace std::string_literals;

// Rules enforced: at most 16 patterns, each 3 to 63 bytes long and never empty. The list of 17
// holds an empty entry at index 3, yet the error names the count, so the count is checked before
// any single pattern.
TEST(FsLsmArgvPattern, ValidationErrors) {
    std::vector<std::string> seventeen(17, "abc");
    seventeen[3] = "";
    auto many = validate_argv_patterns(seventeen);
    ASSERT_FALSE(many);
    EXPECT_EQ(fmt_argv_pattern_error(many.error()), "too many argv patterns: 17 configured, max is 16");

    std::vector<std::string> empty = {"abc", ""};
    EXPECT_EQ(fmt_argv_pattern_error(validate_argv_patterns(empty).error()),
              "argv pattern is empty (would match every exec)");
    std::vector<std::string> short_p = {"ab"};
    EXPECT_EQ(fmt_argv_pattern_error(validate_argv_patterns(short_p).error()),
              "argv pattern \"ab\" is 2 bytes, minimum is 3");
    std::vector<std::string> long_p = {std::string(64, 'x')};
    EXPECT_EQ(fmt_argv_pattern_error(validate_argv_patterns(long_p).error()),
              "argv pattern \"" + std::string(64, 'x') + "\" is 64 bytes, maximum is 63");
    // This pattern is a quote and a newline, 2 bytes. The message escapes both, so the text
    // printed is \"\n.
    std::vector<std::string> quoted = {"\"\n"s};
    EXPECT_EQ(fmt_argv_pattern_error(validate_argv_patterns(quoted).error()),
              "argv pattern \"\\\"\\n\" is 2 bytes, minimum is 3");
}

// The table is a run of 64-byte slots, and pattern i starts at byte i*64. Each slot holds a length
// byte, then the pattern bytes, then zero padding. Lengths are in bytes, not characters: three é
// give 6.
TEST(FsLsmArgvPattern, TableLayout) {
    std::vector<std::string> pats = {"--serve", "abc", "\xc3\xa9\xc3\xa9\xc3\xa9", std::string(63, 'z')};
    auto t = validate_argv_patterns(pats);
    ASSERT_TRUE(t);
    const auto& table = *t;
    EXPECT_EQ(table[0], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[1]), 7), "--serve");
    for (int i = 8; i < 64; ++i) EXPECT_EQ(table[i], 0) << i;
    EXPECT_EQ(table[64], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[65]), 3), "abc");
    EXPECT_EQ(table[128], 6);  // three two-byte characters
    EXPECT_EQ(table[192], 63);
    // Slot 3 spans bytes 192 to 255. A 1-byte length plus 63 pattern bytes ends exactly at 255,
    // which is why 63 is the maximum.
    EXPECT_EQ(table[192 + 63], 'z');  // a 63-byte pattern fills its slot
    for (std::size_t i = 256; i < table.size(); ++i) ASSERT_EQ(table[i], 0) << i;

    // An empty list is valid and yields a table of all zeros.
    auto none = validate_argv_patterns(std::vector<std::string>{});
    ASSERT_TRUE(none);
    for (auto b : *none) ASSERT_EQ(b, 0);
}

// Matching is a plain substring search over the raw cmdline, NUL separators included. "js\0"
// matches across the end of an argument, "rver" matches inside one, and any one pattern matching
// is enough. A pattern longer than the 15-byte cmdline never matches.
TEST(FsLsmArgvPattern, Matcher) {
    const std::string cmdline = "node\0server.js\0"s;
    std::vector<std::string> node = {"node"}, longer = {"server.js.x"}, across = {"js\0"s}, many = {"zzz", "rver"};
    EXPECT_TRUE(argv_matches_any(node, cmdline));
    EXPECT_FALSE(argv_matches_any(longer, cmdline));
    EXPECT_TRUE(argv_matches_any(across, cmdline));
    EXPECT_TRUE(argv_matches_any(many, cmdline));
    EXPECT_FALSE(argv_matches_any(node, ""));
    EXPECT_FALSE(argv_matches_any(std::vector<std::string>{}, cmdline));
    std::vector<std::string> too_long = {std::string(100, 'n')};
    EXPECT_FALSE(argv_matches_any(too_long, cmdline));
}

// rest19 supplies fields 3 to 21, so the next number is field 22, the start time. The comm may
// contain parentheses and spaces. A leading + is accepted, while a minus sign or a value above the
// u64 range is rejected.
TEST(FsLsmProcScan, StatLineParsing) {
    std::string rest19 = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
    EXPECT_EQ(*parse_stat_starttime("1234 (my (odd) name)" + rest19 + " 777 99 100"), 777u);
    EXPECT_EQ(*parse_stat_starttime("1 (a)" + rest19 + " +0"), 0u);
    EXPECT_EQ(parse_stat_starttime("1 (a" + rest19 + " 5").error(), "missing closing ')' for comm");
    EXPECT_EQ(parse_stat_starttime("1 (a)" + rest19).error(), "fewer than 22 fields in stat line");
    EXPECT_EQ(parse_stat_starttime("1 (a)" + rest19 + " -5").error(), "starttime not a u64: invalid digit found in string");
    EXPECT_EQ(parse_stat_starttime("1 (a)" + rest19 + " 99999999999999999999").error(),
              "starttime not a u64: number too large to fit in target type");
}

// Builds /proc/<pid> directories under the temporary host's proc root. Passing nullopt leaves a
// file out, which looks like a process that has exited.
class FakeProc : public ::testing::Test {
protected:
    void proc(const std::string& pid, const std::optional<std::string>& cmdline, const std::optional<std::string>& stat) {
        auto d = root_ / pid;
        std::filesystem::create_directories(d);
        if (cmdline) std::ofstream(d / "cmdline", std::ios::binary) << *cmdline;
        if (stat) std::ofstream(d / "stat", std::ios::binary) << *stat;
    }
    // Puts starttime in field 22, with two more fields after it so the line does not end at the
    // field being read.
    static std::string stat_line(const std::string& pid, const std::string& comm, const std::string& starttime) {
        return pid + " (" + comm + ") S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " + starttime + " 0 0\n";
    }

    korvane::test::TempHost host_;
    // paths_ and root_ are declared after host_, so they are initialized once host_ exists. Moving
    // them above it would read an unconstructed object.
    const HostPaths& paths_ = host_.paths();
    const std::filesystem::path root_ = paths_.proc;
};

// Only 1234 and 1240 are expected. A malformed stat, a kernel thread with an empty cmdline, a
// vanished pid, a non-UTF-8 comm and the agent's own pid (passed as 4242) are all skipped.
// Non-numeric entries such as self and net are ignored, and "sleepy" matches because "sleep" is a
// substring.
TEST_F(FakeProc, FindsMatchingProcessesAndSkipsTheRest) {
    proc("1234", "sleep\0"s "100\0"s, stat_line("1234", "my (odd) name", "500"));
    proc("1235", "bash\0"s, stat_line("1235", "bash", "1"));               // no match
    proc("1236", "sleep\0"s, "1236 (sleep) S 1 2 3\n");                     // malformed: skipped with a warning
    proc("1237", ""s, stat_line("1237", "kworker", "1"));                   // kernel thread
    proc("1238", std::nullopt, std::nullopt);                               // vanished
    proc("1239", "sleep\0"s, "1239 (\xff\xfe) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 9 0\n");  // not UTF-8
    proc("4242", "sleep\0"s, stat_line("4242", "self", "7"));               // the agent itself
    proc("1240", "sleepy\0"s, stat_line("1240", "s", "0"));                 // starttime 0 is valid
    std::filesystem::create_directories(root_ / "self");
    std::filesystem::create_directories(root_ / "net");

    std::vector<std::string> pats = {"sleep"};
    auto r = scan_proc_for_argv_targets(pats, 100, paths_, 4242);
    ASSERT_TRUE(r) << fmt_proc_scan_error(r.error());
    std::vector<ProcTarget> got = *r;
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.tgid < b.tgid; });
    // start_ns = ticks * (1e9 / USER_HZ). With USER_HZ 100, 500 ticks are 500 * 10,000,000 =
    // 5,000,000,000 ns.
    std::vector<ProcTarget> want = {{500ULL * 10'000'000ULL, 1234}, {0, 1240}};
    EXPECT_EQ(got, want);

    // USER_HZ 1000: 1 ms ticks.
    auto ms = scan_proc_for_argv_targets(std::vector<std::string>{"my-unique"}, 1000, paths_, 1);
    ASSERT_TRUE(ms);
    EXPECT_TRUE(ms->empty());
}

// Processes are matched by the identity of the file their exe link points to, not by its name. A
// hard link to the same file matches, a target path that is missing yields no id, and a dangling
// exe and the agent's own pid are skipped.
TEST_F(FakeProc, ExeScanFindsProcessesRunningATargetBinary) {
    auto bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "tool") << "v1";
    std::ofstream(bin / "other") << "o";
    std::filesystem::create_hard_link(bin / "tool", bin / "tool-link");  // same file, other name: found
    auto exe = [&](const std::string& pid, const std::filesystem::path& target) {
        std::filesystem::create_directories(root_ / pid);
        std::filesystem::create_symlink(target, root_ / pid / "exe");
    };
    exe("10", bin / "tool");
    exe("11", bin / "other");
    exe("12", bin / "tool-link");
    exe("13", bin / "gone");  // dangling: an unreadable exe is skipped
    exe("4242", bin / "tool");  // the agent itself
    std::vector<std::string> targets = {(bin / "tool").string(), (bin / "missing").string()};
    // Only the existing tool file yields an id, and the missing path is dropped without error.
    auto ids = file_ids_of(targets);
    ASSERT_EQ(ids.size(), 1u);
    auto got = scan_proc_for_exe_targets(ids, paths_, 4242);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint32_t>{10, 12}));
    // Replaced on disk: matching goes by the file now under the name, so the
    // process on the old file (kept here by the link) no longer counts.
    std::ofstream(bin / "tool.new") << "v2";
    std::filesystem::rename(bin / "tool.new", bin / "tool");
    // The fake exe link for pid 10 names the path, so it now resolves to the new file, while pid
    // 12's hard link keeps the old one.
    EXPECT_EQ(scan_proc_for_exe_targets(file_ids_of(targets), paths_, 4242), (std::vector<std::uint32_t>{10}));
}

// The fields are read after the last ')', so "a) S 9" belongs to the comm. The ppid is 42, the
// field right after the state. A line with too few fields, or one without parentheses, gives no
// result.
TEST(FsLsmProcTag, StatIdsAreReadAfterTheLastParenthesis) {
    auto ids = parse_stat_ids("7 (a) S 9) S 42 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 900 0\n");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->ppid, 42u);
    EXPECT_EQ(ids->starttime, 900u);
    EXPECT_FALSE(parse_stat_ids("7 (a) S 42 2 3\n"));
    EXPECT_FALSE(parse_stat_ids("7 a S 42"));
}

// With no patterns the scan returns an empty list without opening the proc directory. With one
// pattern, the missing directory is reported along with its OS error.
TEST_F(FakeProc, NoPatternsTouchNothing) {
    HostPaths missing;
    missing.proc = root_ / "does-not-exist";
    auto r = scan_proc_for_argv_targets(std::vector<std::string>{}, 100, missing, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    auto fail = scan_proc_for_argv_targets(std::vector<std::string>{"abc"}, 100, missing, 1);
    ASSERT_FALSE(fail);
    EXPECT_EQ(fmt_proc_scan_error(fail.error()),
              "proc scan: failed to open /proc: No such file or directory (os error 2)");
}

// Multiplying the maximum u64 tick count by 10,000,000 overflows. Unlike a malformed stat line,
// which is skipped, this fails the whole scan.
TEST_F(FakeProc, StartTimeOverflowFailsTheScan) {
    proc("77", "sleep\0"s, stat_line("77", "sleep", "18446744073709551615"));
    auto r = scan_proc_for_argv_targets(std::vector<std::string>{"sleep"}, 100, paths_, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_proc_scan_error(r.error()),
              "proc scan: invalid /proc/<pid>/stat for pid 77: starttime overflow: 18446744073709551615 ticks");
}

}  // namespace
}  // namespace korvane::fs_lsm
