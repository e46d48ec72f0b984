// The user-space writers of the file-access maps against real kernel maps of
// the same shapes (this host's kernel creates them; BPF LSM itself runs in the
// VM tier): trie switching, stale entries, cgroup diffs and inode refreshes.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <bpf/bpf.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "backend/fs_lsm/cgroup_track.hpp"
#include "backend/fs_lsm/inode_track.hpp"
#include "backend/fs_lsm/rule_sync.hpp"
#include "bpf/fs_lsm_records.h"
#include "korvane_client/client.hpp"
#include <fmt/format.h>

#include "../unit/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_host.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace korvane::fs_lsm {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Creates a real kernel BPF map with the given type, key size, value size, entry limit and flags.
// The map handle only borrows the descriptor that fd owns, so it is usable only while this object
// lives. A failed create leaves fd invalid, and ok() reports that.
struct OwnedMap {
    bpf::MapHandle h;
    UniqueFd fd;
    OwnedMap(bpf_map_type type, const char* name, std::uint32_t key, std::uint32_t value, std::uint32_t max,
             std::uint32_t flags = 0) {
        // LIBBPF_OPTS zero-fills the options struct and sets its size field, so only map_flags
        // differs from the defaults.
        LIBBPF_OPTS(bpf_map_create_opts, opts, .map_flags = flags);
        fd = UniqueFd(bpf_map_create(type, name, key, value, max, &opts));
        h = bpf::MapHandle(fd.get(), name, type, key, value, max);
    }
    bool ok() const { return fd.valid(); }
};

// Drives one coroutine on a fresh io_context; io.run() returns once no work is left, so the sync
// step has finished before the test checks the maps.
void run_void(asio::awaitable<void> aw) {
    asio::io_context io;
    asio::co_spawn(io, std::move(aw), asio::detached);
    io.run();
}

// True only when the lookup itself succeeded and the key was found; a lookup error and a missing
// key both give false.
bool present(const Expected<bool, std::string>& r) { return r && *r; }

// Keys are fixed 256-byte buffers, so building a string from the raw pointer stops at the first
// NUL. Sorting makes the result independent of hash iteration order.
std::vector<std::string> exact_paths(const bpf::MapHandle& m) {
    std::vector<std::string> out;
    for (const auto& k : m.keys()) out.emplace_back(reinterpret_cast<const char*>(k.data()));
    std::sort(out.begin(), out.end());
    return out;
}

// prefix_len counts bits, so dividing by 8 gives the number of path bytes to keep: "/srv/a/" is
// stored with prefix_len 56, and 56 / 8 = 7 bytes.
std::vector<std::string> trie_prefixes(const bpf::MapHandle& m) {
    std::vector<std::string> out;
    for (const auto& k : m.keys()) {
        path_lpm_key key;
        std::memcpy(&key, k.data(), sizeof key);
        out.emplace_back(reinterpret_cast<const char*>(key.data), key.prefix_len / 8);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a local rule for file access whose name is the same as its pattern.
LocalRule file_rule(std::string pattern, Policy action) {
    LocalRule r;
    r.name = pattern;
    r.destination_pattern = std::move(pattern);
    r.action = action;
    r.access_type = "file";
    return r;
}

// Builds a RuleSyncState over freshly created maps of the same shapes the kernel side uses. The
// maps are members, so they already exist when SetUp runs, and SetUp skips the test if any of them
// could not be made. The cgroup tracker points at a root that does not exist, so no real cgroup is
// ever resolved.
class PolicyMaps : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "creating BPF maps needs root";
        if (!exact_.ok() || !trie_a_.ok() || !trie_b_.ok() || !selector_.ok() || !argv_.ok() || !cg_.ok())
            GTEST_SKIP() << "this kernel refuses to create the maps: " << errno_text(errno);
        st_.exact = exact_.h;
        st_.trie_a = trie_a_.h;
        st_.trie_b = trie_b_.h;
        st_.selector = selector_.h;
        st_.argv = argv_.h;
        st_.fs_lsm.system_baseline = false;
        st_.shared = std::make_shared<FsLsmShared>();
        st_.stats_notify = std::make_shared<ReloadNotify>();
        CgroupTracker t;
        t.env.root = "/nonexistent-cgroup-root";
        st_.cgroups = std::make_shared<SharedCgroups>(std::move(t), cg_.h);
    }

    // The first call creates a local-only client with Allow as the default. Later calls swap the
    // rule cache of that same client, so st_.client sees the new rules without being replaced.
    void set_rules(std::vector<LocalRule> rules) {
        if (!client_) {
            client_ = KorvaneClient::new_local_only(rules, Policy::Allow, std::nullopt);
            st_.client = client_;
            return;
        }
        RuleCache cache;
        for (const auto& r : rules) cache.rules.push_back(rule_from_local_rule(r));
        client_->store_rule_cache(cache);
    }

    // v starts at 9, which is neither 0 nor 1, so a lookup that fails shows up as a mismatch
    // instead of passing for trie A.
    std::uint8_t selector() {
        std::uint32_t zero = 0;
        std::uint8_t v = 9;
        EXPECT_TRUE(present(selector_.h.lookup_bytes(&zero, &v)));
        return v;
    }

    // Each key is a 256-byte path buffer and each value is a single byte.
    OwnedMap exact_{BPF_MAP_TYPE_HASH, "fs_exact_paths", 256, 1, FS_EXACT_PATHS_MAX};
    // The kernel only creates LPM tries when BPF_F_NO_PREALLOC is set, so both tries need this
    // flag.
    OwnedMap trie_a_{BPF_MAP_TYPE_LPM_TRIE, "fs_prefix_trie_a", sizeof(path_lpm_key), 1, FS_PREFIX_TRIE_MAX,
                     BPF_F_NO_PREALLOC};
    OwnedMap trie_b_{BPF_MAP_TYPE_LPM_TRIE, "fs_prefix_trie_b", sizeof(path_lpm_key), 1, FS_PREFIX_TRIE_MAX,
                     BPF_F_NO_PREALLOC};
    // A single-slot array indexed by a 4-byte key; its one byte selects the live trie.
    OwnedMap selector_{BPF_MAP_TYPE_ARRAY, "fs_trie_selector", 4, 1, 1};
    // Holds 16 argv patterns in 64-byte slots.
    OwnedMap argv_{BPF_MAP_TYPE_ARRAY, "target_argv_patt", 4, 64, 16};
    OwnedMap cg_{BPF_MAP_TYPE_HASH, "target_cgroup_ids", 8, 1, 64};
    std::shared_ptr<KorvaneClient> client_;
    // Declared after the maps, so their handles already exist when SetUp copies them in.
    RuleSyncState st_;
};

// The initial policy goes to trie A. Each later reload fills the other trie and flips the
// selector: A, then B, then A, then B after the SIGHUP. The exact map is replaced as a whole each
// time.
TEST_F(PolicyMaps, ReloadsAlternateTriesAndDropStaleEntries) {
    set_rules({file_rule("/srv/a/", Policy::Allow), file_rule("/etc/secret", Policy::Deny)});
    auto p0 = testing::run_async(compile_current_policy(st_));
    ASSERT_TRUE(p0);
    ASSERT_TRUE(write_initial_policy(st_, *p0));
    EXPECT_EQ(selector(), 0);
    EXPECT_EQ(trie_prefixes(trie_a_.h), std::vector<std::string>{"/srv/a/"});
    // The allowed prefix "/srv/a/" also yields the exact entry "/srv/a", which is the directory
    // itself without its trailing slash.
    EXPECT_EQ(exact_paths(exact_.h), (std::vector<std::string>{"/etc/secret", "/srv/a"}));
    EXPECT_EQ(st_.shared->rule_reloads.load(), 1u);

    // Unchanged rules: the tick writes nothing.
    run_void(tick_sync(st_));
    EXPECT_EQ(st_.shared->rule_reloads.load(), 1u);

    set_rules({file_rule("/srv/b/", Policy::Allow)});
    run_void(tick_sync(st_));
    EXPECT_EQ(st_.shared->rule_reloads.load(), 2u);
    EXPECT_EQ(selector(), 1);
    EXPECT_TRUE(st_.shared->active_trie.load());
    EXPECT_EQ(trie_prefixes(trie_b_.h), std::vector<std::string>{"/srv/b/"});
    // "/etc/secret" is no longer in the new rules, so its exact entry is gone.
    EXPECT_EQ(exact_paths(exact_.h), std::vector<std::string>{"/srv/b"});

    set_rules({file_rule("/srv/c/", Policy::Allow)});
    run_void(tick_sync(st_));
    EXPECT_EQ(selector(), 0);
    EXPECT_FALSE(st_.shared->active_trie.load());
    // Trie A was cleared before it was filled again.
    EXPECT_EQ(trie_prefixes(trie_a_.h), std::vector<std::string>{"/srv/c/"});
    EXPECT_EQ(st_.shared->rule_reloads.load(), 3u);

    // SIGHUP without a configuration file still reloads unconditionally.
    run_void(sighup_sync(st_));
    EXPECT_EQ(st_.shared->rule_reloads.load(), 4u);
    EXPECT_EQ(selector(), 1);
}

TEST_F(PolicyMaps, FullExactMapStillTakesAReplacementPolicy) {
    // Old and new policies each nearly fill the exact map; together they do not fit.
    auto many = [](char tag) {
        std::vector<LocalRule> rules;
        for (int i = 0; i < 1500; ++i)
            rules.push_back(file_rule(fmt::format("/data/{}/{}", tag, i), Policy::Allow));
        return rules;
    };
    set_rules(many('x'));
    auto p0 = testing::run_async(compile_current_policy(st_));
    ASSERT_TRUE(p0) << fmt_fs_lsm_error(p0.error());
    ASSERT_TRUE(write_initial_policy(st_, *p0));
    set_rules(many('y'));
    auto p1 = testing::run_async(compile_current_policy(st_));
    ASSERT_TRUE(p1);
    auto r = reload_policy_maps(st_, *p1, policy_fingerprint(*p1));
    ASSERT_TRUE(r) << fmt_fs_lsm_error(r.error());
    auto paths = exact_paths(exact_.h);
    EXPECT_EQ(paths.size(), 1500u);
    // Only the replacement policy remains: 1500 paths, all under /data/y/.
    EXPECT_TRUE(std::all_of(paths.begin(), paths.end(), [](auto& p) { return p.starts_with("/data/y/"); }));
}

TEST_F(PolicyMaps, NoCachedRulesKeepsTheMaps) {
    // This client has no cached rules, so compiling the policy has nothing to work from.
    st_.client = KorvaneClient::new_websocket_client("wss://example.invalid/ws", "k", 600);
    auto p = testing::run_async(compile_current_policy(st_));
    ASSERT_FALSE(p);
    EXPECT_EQ(fmt_fs_lsm_error(p.error()), "korvane client returned no cached rules — local mode startup race?");
    run_void(tick_sync(st_));
    // The failed compile leaves the maps untouched, and no reload is counted.
    EXPECT_EQ(st_.shared->rule_reloads.load(), 0u);
}

TEST_F(PolicyMaps, SighupAppliesArgvPatternsFromTheFile) {
    // Creates the local client with no rules, so the SIGHUP reload compiles an empty file policy.
    set_rules({});
    const test::TempDir tmp("fs_lsm_cfg");
    const fs::path& dir = tmp.path();
    auto cfg = dir / "config.toml";
    // Each std::ofstream opens the file with truncation, so the second write replaces the whole
    // configuration.
    std::ofstream(cfg) << "[agent]\nmode = \"local\"\n[agent.targeting]\ntarget_argv_patterns = [\"--confine\"]\n"
                          "target_binaries = [\"/usr/bin/env\"]\n";
    st_.config_path = cfg;
    run_void(sighup_sync(st_));
    std::uint32_t slot = 0;
    argv_pattern p{};
    ASSERT_TRUE(present(argv_.h.lookup_bytes(&slot, &p)));
    // 9 is the length of "--confine", and the pattern goes into slot 0.
    EXPECT_EQ(p.len, 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.bytes), p.len), "--confine");
    EXPECT_EQ(st_.targeting.target_argv_patterns, std::vector<std::string>{"--confine"});
    EXPECT_NE(st_.last_targeting_fp->load(), 0u);

    // A cgroup list that cannot be applied (no cgroup v2 at the root) stays
    // pending and the fingerprint stays unmatched.
    std::ofstream(cfg) << "[agent]\nmode = \"local\"\n[agent.targeting]\ntarget_argv_patterns = [\"--confine\"]\n"
                          "target_binaries = [\"/usr/bin/env\"]\ntarget_cgroups = [\"app.service\"]\n";
    run_void(sighup_sync(st_));
    // The cgroup root does not exist, so the list cannot be resolved. It is parked in
    // pending_cgroups, and the fingerprint is reset to 0.
    EXPECT_TRUE(st_.targeting.target_cgroups.empty());
    ASSERT_TRUE(st_.pending_cgroups);
    EXPECT_EQ(*st_.pending_cgroups, std::vector<std::string>{"app.service"});
    EXPECT_EQ(st_.last_targeting_fp->load(), 0u);
}

TEST_F(PolicyMaps, CgroupDiffDeletesFirstAndRetriesFailedInserts) {
    CgroupTracker t;
    // "x" lies under a root that does not exist and cannot be opened, so only /tmp yields an id.
    t.cgroups = {{std::nullopt, "x", "/nonexistent-cgroup-root/x"}, {std::nullopt, "tmp", "/tmp"}};
    // /tmp is no cgroup, but it has a file handle: enough to exercise the map side.
    t.applied = {1234};
    std::uint8_t one = 1;
    std::uint64_t stale = 1234;
    ASSERT_TRUE(cg_.h.update(stale, one));
    // The stale id 1234 is in applied but not among the current ids, so it is deleted, and the
    // /tmp id is inserted.
    auto ids = diff_and_apply(t, cg_.h);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 1u);
    std::uint8_t v;
    // value() reads the successful lookup's bool; false means the key is absent.
    EXPECT_FALSE(cg_.h.lookup_bytes(&stale, &v).value());
    EXPECT_TRUE(cg_.h.lookup_bytes(&(*ids)[0], &v).value());
    EXPECT_EQ(t.applied, *ids);
    EXPECT_FALSE(t.dirty);

    // A failed insert leaves the id out of `applied`, so the next call inserts it.
    OwnedMap tiny(BPF_MAP_TYPE_HASH, "tiny", 8, 1, 1);
    std::uint64_t filler = 99;
    ASSERT_TRUE(tiny.h.update(filler, one));
    // Clearing applied makes the tracker treat the /tmp id as new and try to insert it.
    t.applied.clear();
    auto failed = diff_and_apply(t, tiny.h);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("bpf_map_update_elem failed"));
    EXPECT_TRUE(t.dirty);
    EXPECT_TRUE(t.applied.empty());
    ASSERT_TRUE(tiny.h.remove(filler));
    // dirty is still set and applied is still empty from the failure, so this call inserts the id
    // again now that there is room.
    auto retried = diff_and_apply(t, tiny.h);
    ASSERT_TRUE(retried);
    EXPECT_TRUE(tiny.h.lookup_bytes(&(*retried)[0], &v).value());
    EXPECT_FALSE(t.dirty);
}

TEST(InodeWatcher, ReplacedBinaryGetsItsNewKeyBeforeTheOldOneGoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "creating BPF maps needs root";
    // Keys are inode_key values, device plus inode number, and each value is one byte.
    OwnedMap inodes(BPF_MAP_TYPE_HASH, "target_inodes", sizeof(inode_key), 1, 64);
    if (!inodes.ok()) GTEST_SKIP() << "this kernel refuses to create the map";
    const test::TempDir tmp("fs_lsm_watch");
    const fs::path& dir = tmp.path();
    std::ofstream(dir / "tool") << "v1";
    std::vector<std::string> paths = {(dir / "tool").string()};
    auto opened = open_target_binaries(paths);
    ASSERT_TRUE(opened);
    auto old_key = opened->binaries[0].key;
    std::uint8_t one = 1;
    ASSERT_TRUE(inodes.h.update(old_key, one));
    auto watch_dirs = opened->watch_dirs();
    auto targets = std::make_shared<LockedTargets>(std::move(*opened));
    auto map = std::make_shared<LockedMap>(inodes.h);
    auto shared = std::make_shared<FsLsmShared>();
    auto shutdown = std::make_shared<ShutdownWatch>();

    asio::io_context io;
    bool ended = false;
    // The second ShutdownWatch is never triggered, so only shutdown ends the watcher. The
    // completion handler records that the task returned.
    asio::co_spawn(io, inode_watcher_task(watch_dirs, StopSignal{shutdown, std::make_shared<ShutdownWatch>()}, targets,
                                          map, shared),
                   [&](std::exception_ptr) { ended = true; });
    std::thread driver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Writing a new file and renaming it over "tool" gives the path a new inode, which is how
        // a package manager replaces a binary.
        std::ofstream(dir / "tool.new") << "v2";
        fs::rename(dir / "tool.new", dir / "tool");
        // Polls for up to 100 × 20 ms = 2 s for the refresh before stopping the watcher, so a
        // missed event ends the test instead of hanging it.
        for (int i = 0; i < 100 && shared->inode_refreshes.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shutdown->trigger();
    });
    io.run();
    driver.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(shared->inode_refreshes.load(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tool").c_str(), &st), 0);
    // The rename stays in the same directory, so the device is unchanged and only the inode number
    // differs.
    inode_key new_key{old_key.dev, st.st_ino};
    std::uint8_t v;
    EXPECT_TRUE(inodes.h.lookup_bytes(&new_key, &v).value());
    // The new key must be present, and the old one removed.
    EXPECT_FALSE(inodes.h.lookup_bytes(&old_key, &v).value());
    EXPECT_EQ(targets->targets.binaries[0].key.ino, st.st_ino);
}

// Events lost to a full inotify queue include the replacement of a binary:
// the overflow makes the watcher check every binary again.
TEST(InodeWatcher, QueueOverflowReChecksEveryBinary) {
    if (::geteuid() != 0) GTEST_SKIP() << "creating BPF maps needs root";
    OwnedMap inodes(BPF_MAP_TYPE_HASH, "target_inodes", sizeof(inode_key), 1, 64);
    if (!inodes.ok()) GTEST_SKIP() << "this kernel refuses to create the map";
    std::uint64_t max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    // Skips when the limit is unknown, or too large to fill by creating one file per event.
    if (max_queued == 0 || max_queued > 200000) GTEST_SKIP() << "inotify queue limit " << max_queued;
    const test::TempDir tmp("fs_lsm_overflow");
    const fs::path& dir = tmp.path();
    std::ofstream(dir / "tool") << "v1";
    std::ofstream(dir / "aux") << "a";
    std::vector<std::string> paths = {(dir / "tool").string(), (dir / "aux").string()};
    auto opened = open_target_binaries(paths);
    ASSERT_TRUE(opened);
    std::uint8_t one = 1;
    for (const auto& b : opened->binaries) ASSERT_TRUE(inodes.h.update(b.key, one));
    auto old_key = opened->binaries[0].key, aux_key = opened->binaries[1].key;
    auto watch_dirs = opened->watch_dirs();
    auto targets = std::make_shared<LockedTargets>(std::move(*opened));
    auto map = std::make_shared<LockedMap>(inodes.h);
    auto shared = std::make_shared<FsLsmShared>();
    auto shutdown = std::make_shared<ShutdownWatch>();
    // Captures log lines from this logger, so the overflow warning can be checked afterwards.
    korvane::testing::LogCapture cap("backend::fs_lsm::backend");

    asio::io_context io;
    asio::co_spawn(io, inode_watcher_task(watch_dirs, StopSignal{shutdown, std::make_shared<ShutdownWatch>()}, targets,
                                          map, shared),
                   asio::detached);
    // Runs once the watcher waits for its first read: the queue fills with
    // unrelated names, and the replacement comes after the overflow.
    asio::post(io, [&] {
        // One new file per queue slot fills the queue with names that are not targets, so the
        // rename that follows is lost to the overflow.
        for (std::uint64_t i = 0; i < max_queued; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "";
        std::ofstream(dir / "tool.new") << "v2";
        fs::rename(dir / "tool.new", dir / "tool");
    });
    std::thread driver([&] {
        // Waits up to 500 × 20 ms = 10 s, because creating max_queued files can take a while.
        for (int i = 0; i < 500 && shared->inode_refreshes.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shutdown->trigger();
    });
    io.run();
    driver.join();
    EXPECT_TRUE(cap.contains("warning fs_lsm: inotify queue overflowed — re-checking all 2 target binaries"));
    // Only "tool" changed, so the re-check of both binaries counts one refresh, and aux keeps its
    // key.
    EXPECT_EQ(shared->inode_refreshes.load(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tool").c_str(), &st), 0);
    inode_key new_key{old_key.dev, st.st_ino};
    std::uint8_t v;
    EXPECT_TRUE(inodes.h.lookup_bytes(&new_key, &v).value());
    EXPECT_FALSE(inodes.h.lookup_bytes(&old_key, &v).value());
    EXPECT_TRUE(inodes.h.lookup_bytes(&aux_key, &v).value());
}

}  // namespace
}  // namespace korvane::fs_lsm

namespace korvane::fs_lsm {
namespace {

// Directories stand in for cgroups (the watcher only needs inotify on the
// parents and a file handle per directory).
TEST(CgroupWatcher, FollowsCreatedDirectoriesAndParentsAddedLater) {
    if (::geteuid() != 0) GTEST_SKIP() << "creating BPF maps needs root";
    // Cgroup ids are 8-byte keys, as in the target_cgroup_ids map of the fixture.
    OwnedMap ids(BPF_MAP_TYPE_HASH, "target_cgroup_ids", 8, 1, 64);
    if (!ids.ok()) GTEST_SKIP() << "this kernel refuses to create the map";
    const test::TempDir tmp("fs_lsm_cgw");
    const fs::path& dir = tmp.path();
    fs::create_directories(dir / "slice1");
    CgroupTracker t;
    // slice1 exists, but app.service does not exist yet, so the watcher has to catch its creation
    // through the parent directory.
    t.cgroups = {{std::nullopt, "slice1/app.service", (dir / "slice1" / "app.service").string()}};
    auto cg = std::make_shared<SharedCgroups>(std::move(t), ids.h);
    auto shutdown = std::make_shared<ShutdownWatch>();
    // Counts the entries in the map; each directory the watcher picks up adds one id.
    auto key_count = [&] { return ids.h.keys().size(); };

    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, cgroup_watcher_task(cg, StopSignal{shutdown, std::make_shared<ShutdownWatch>()}),
                   [&](std::exception_ptr) { ended = true; });
    std::size_t after_create = 0, after_second = 0;
    std::thread driver([&] {
        auto wait_for = [&](std::size_t n) {
            // Polls for up to 150 × 20 ms = 3 s until the map holds n ids, then returns whatever
            // count it reached.
            for (int i = 0; i < 150 && key_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return key_count();
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fs::create_directory(dir / "slice1" / "app.service");
        after_create = wait_for(1);
        // A reload adds an entry below a parent nobody watched so far.
        fs::create_directories(dir / "slice2");
        {
            // The watcher reads the tracker on the io thread, so this thread must hold tracker_mu
            // while it changes the list.
            std::lock_guard lk(cg->tracker_mu);
            cg->tracker.cgroups.push_back({std::nullopt, "slice2/b.service", (dir / "slice2" / "b.service").string()});
        }
        // Tells the watcher the list changed, so it starts watching slice2. The sleep after it
        // gives the watcher time to do so before b.service is created.
        cg->list_changed.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fs::create_directory(dir / "slice2" / "b.service");
        after_second = wait_for(2);
        shutdown->trigger();
    });
    io.run();
    driver.join();
    EXPECT_TRUE(ended);
    // One id after the first directory appears, and two after the second, proving that the newly
    // watched parent was followed too.
    EXPECT_EQ(after_create, 1u);
    EXPECT_EQ(after_second, 2u);
}

}  // namespace
}  // namespace korvane::fs_lsm
