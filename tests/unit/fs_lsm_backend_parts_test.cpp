// Pure pieces of the file-access backend: event records and their log lines,
// CPU lists, inotify records, mount lookup and the inode keys of targets.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/fs_lsm/fs_event_reader.hpp"
#include "backend/fs_lsm/inode_track.hpp"
#include "backend/fs_lsm/inotify.hpp"
#include "bpf/fs_lsm_records.h"
#include "log_capture.hpp"
#include "support/temp_host.hpp"

namespace korvane::fs_lsm {
namespace {

namespace fs = std::filesystem;

// The pids are fixed, and the path is copied up to the field size with no terminator added. A path
// that fills the field therefore has no NUL, and the decoder must cope with that.
fs_event make_event(std::uint8_t verdict, std::uint8_t op, std::string_view path) {
    fs_event ev{};
    ev.host_pid = 4242;
    ev.ns_pid = 7;
    ev.verdict = verdict;
    ev.op = op;
    std::memcpy(ev.path, path.data(), std::min(path.size(), sizeof ev.path));
    return ev;
}

// A ring buffer sink with "%l %v" (level, then message) is added for the test, and the level is
// raised to debug so that ALLOW lines are captured too. Verdicts 0, 1 and 2 map to ALLOW at debug,
// DENY at info and TRUNCATED at warning; any other value is logged as unknown.
TEST(FsEventLog, LinesAndCountersByVerdict) {
    auto logger = log::get_exact("fs_lsm");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    auto old = logger->level();
    logger->set_level(spdlog::level::debug);

    FsLsmShared c;
    auto deny = make_event(1, 0, "/etc/shadow");
    log_fs_event(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&deny)), c);
    auto trunc = make_event(2, 0, "/ignored");
    log_fs_event(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&trunc)), c);
    auto odd_op = make_event(1, 7, "/x");
    log_fs_event(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&odd_op)), c);
    auto odd_verdict = make_event(9, 1, "/y");
    log_fs_event(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&odd_verdict)), c);
    auto allow = make_event(0, 2, "/z");
    log_fs_event(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&allow)), c);
    auto ptrace = make_event(1, 3, "/proc/4711");
    log_fs_event(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&ptrace)), c);

    auto lines = sink->last_formatted();
    // The sink and the old level are restored before the assertions, so a failed check cannot
    // leave the shared logger changed.
    logger->sinks().pop_back();
    logger->set_level(old);
    ASSERT_EQ(lines.size(), 6u);
    auto trim = [](std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    };
    EXPECT_EQ(trim(lines[0]), "info DENY op=open host_pid=4242 ns_pid=7 path=/etc/shadow");
    // A truncated event prints no path, since the path could not be read.
    EXPECT_EQ(trim(lines[1]), "warning TRUNCATED (bpf_d_path failed) op=open host_pid=4242 ns_pid=7");
    EXPECT_EQ(trim(lines[2]), "info DENY op=unknown host_pid=4242 ns_pid=7 path=/x");
    EXPECT_EQ(trim(lines[3]), "warning unknown verdict 9 (op=exec, host_pid=4242, ns_pid=7, path=/y)");
    EXPECT_EQ(trim(lines[4]), "debug ALLOW op=mprotect_exec host_pid=4242 ns_pid=7 path=/z");
    EXPECT_EQ(trim(lines[5]), "info DENY op=ptrace host_pid=4242 ns_pid=7 path=/proc/4711");
    // Only verdict 1 counts as a deny: the plain deny, the unknown op and the ptrace event make 3.
    // The unknown verdict 9 is counted in neither counter.
    EXPECT_EQ(c.deny_events.load(), 3u);
    EXPECT_EQ(c.truncated_events.load(), 1u);
}

TEST(FsEventLog, PathsFillingTheFieldAndInvalidUtf8) {
    std::string full(256, 'a');
    auto ev = make_event(1, 0, full);
    // A path filling the whole field is decoded in full, even though no NUL ends it.
    EXPECT_EQ(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&ev)).path, full);
    auto bad = make_event(1, 0, "/tmp/\xff\xfe");
    // Each invalid byte becomes its own U+FFFD.
    EXPECT_EQ(decode_fs_event(reinterpret_cast<const std::uint8_t*>(&bad)).path, "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Each record is an inotify_event header followed by len bytes of name. The length passed leaves
// the last record 4 bytes short, so the parser drops it rather than read past the buffer. A record
// with len 0 has no name.
TEST(Inotify, RecordsAndMaskNames) {
    std::vector<std::uint8_t> buf;
    auto put = [&](int wd, std::uint32_t mask, std::string name, std::uint32_t len) {
        inotify_event ev{};
        ev.wd = wd;
        ev.mask = mask;
        ev.len = len;
        auto* p = reinterpret_cast<const std::uint8_t*>(&ev);
        buf.insert(buf.end(), p, p + sizeof ev);
        // The name is padded with NULs up to len, and the parser strips the padding: "app.service"
        // comes back without its trailing zeros.
        name.resize(len, '\0');
        buf.insert(buf.end(), name.begin(), name.end());
    };
    put(1, IN_CREATE | IN_ISDIR, "app.service", 16);
    put(2, IN_DELETE_SELF, "", 0);
    put(3, IN_MOVED_TO, "cut", 16);
    auto events = parse_inotify_events(buf.data(), buf.size() - 4);  // last record truncated
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, std::optional<std::string>("app.service"));
    EXPECT_FALSE(events[1].name);
    // Set flags are joined with " | ".
    EXPECT_EQ(fmt_inotify_mask(events[0].mask), "CREATE | ISDIR");
    EXPECT_EQ(fmt_inotify_mask(IN_IGNORED), "IGNORED");
    EXPECT_EQ(fmt_inotify_mask(IN_DELETE_SELF), "DELETE_SELF");
}

// Field 3 is major:minor, and the result is encoded as major<<20 | minor: 8:1 gives 8388609, 0:22
// gives 22. The CRLF ending and the escaped space (\040) in a mount point do not break parsing. An
// unparseable device field, or an id that is absent, gives an error.
TEST(InodeTrack, MountIsFoundByItsId) {
    std::string mi =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /usr rw - tmpfs tmpfs rw\r\n"
        "24 22 0:22 / /a\\040b rw - tmpfs tmpfs rw\n"
        "25 22 bad / /x rw - tmpfs tmpfs rw\n";
    EXPECT_EQ(mountinfo_dev_for_mount_id(mi, 22).value(), (8ULL << 20) | 1);
    EXPECT_EQ(mountinfo_dev_for_mount_id(mi, 24).value(), 22u);
    EXPECT_FALSE(mountinfo_dev_for_mount_id(mi, 25));
    auto none = mountinfo_dev_for_mount_id(mi, 99);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "no matching mount entry found");
}

// Each target is canonicalized, opened through a descriptor for its parent directory, and keyed by
// inode and encoded device. by_basename maps a file name to the indices of every target with that
// name.
TEST(InodeTrack, TargetsAreOpenedWithTheirKernelKeys) {
    const test::TempDir tmp("fs_lsm_targets");
    const fs::path& dir = tmp.path();
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    std::ofstream(dir / "a" / "tool") << "x";
    std::ofstream(dir / "b" / "tool") << "y";
    std::ofstream(dir / "a" / "other") << "z";
    fs::create_symlink(dir / "a" / "other", dir / "link");

    std::vector<std::string> paths = {(dir / "a" / "tool").string(), (dir / "b/./tool").string(),
                                      (dir / "link").string()};
    auto t = open_target_binaries(paths);
    ASSERT_TRUE(t) << fmt_inode_track_error(t.error());
    ASSERT_EQ(t->binaries.size(), 3u);
    EXPECT_EQ(t->dir_fds.size(), 2u);  // a and b; the link resolves into a
    EXPECT_EQ(t->binaries[2].canonical_path, (dir / "a" / "other").string());
    EXPECT_EQ(t->by_basename["tool"], (std::vector<std::size_t>{0, 1}));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a" / "tool").c_str(), &st), 0);
    EXPECT_EQ(t->binaries[0].key.ino, st.st_ino);
    // This is the same major<<20 | minor encoding that the mountinfo lookup returns.
    EXPECT_EQ(t->binaries[0].key.dev, (static_cast<std::uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev));
    // restat_target_binary reads the inode that is under the stored name right now.
    EXPECT_EQ(restat_target_binary(*t, 0).value(), st.st_ino);

    // Replaced by rename: the name now shows another inode.
    std::ofstream(dir / "a" / "tool.new") << "new";
    fs::rename(dir / "a" / "tool.new", dir / "a" / "tool");
    // After the rename, the name refers to a new inode, so restat gives a different number from
    // the stat taken earlier.
    EXPECT_NE(restat_target_binary(*t, 0).value(), st.st_ino);

    std::vector<std::string> missing = {(dir / "nope").string()};
    auto m = open_target_binaries(missing);
    ASSERT_FALSE(m);
    // Canonicalizing fails first for a path that does not exist, and the message carries the OS
    // error text.
    EXPECT_EQ(fmt_inode_track_error(m.error()),
              "fs_lsm: cannot canonicalize target binary " + (dir / "nope").string() +
                  ": No such file or directory (os error 2)");
    std::vector<std::string> root = {"/"};
    auto r = open_target_binaries(root);
    ASSERT_FALSE(r);
    // The root directory has no parent to open, so it is rejected with its own error kind.
    EXPECT_EQ(r.error().kind, InodeTrackError::Kind::NoParent);
}

}  // namespace
}  // namespace korvane::fs_lsm
