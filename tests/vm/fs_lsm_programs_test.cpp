// The file-access kernel programs on a kernel that runs BPF LSM (the VM tier):
// every case makes a real open fail with EPERM, or shows that it does not.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "backend/fs_lsm/argv_pattern.hpp"
#include "backend/fs_lsm/bpf_object.hpp"
#include "backend/fs_lsm/policy.hpp"
#include "backend/fs_lsm/proc_scan.hpp"
#include "backend/fs_lsm/proc_tag.hpp"
#include "bpf/fs_lsm_records.h"
#include "bpf_support/libbpf_log.hpp"
#include "support/subprocess.hpp"
#include "util/os_error.hpp"
#include "vm_guest.hpp"

namespace korvane::fs_lsm {
namespace {

const std::string kProbe = KORVANE_VM_PROBE;
const std::string kProbeDyn = KORVANE_VM_PROBE_DYN;
const std::string kDir = "/tmp/fsk";

struct ProbeRun {
    int status = -1;
    std::string out;
    // path -> "ok" or errno number
    std::map<std::string, std::string> results;
    std::string of(const std::string& path) const {
        auto it = results.find(path);
        return it == results.end() ? "<missing>" : it->second;
    }
};

ProbeRun parse_run(int status, std::string out) {
    ProbeRun r;
    r.status = status;
    r.out = std::move(out);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.rfind(' ');
        if (sp == std::string::npos) continue;
        r.results[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return r;
}

std::string eperm() { return std::to_string(EPERM); }

// A started probe whose stdin the test holds (for "probe wait ...").
struct RunningProbe {
    test::StartedProcess proc;
    pid_t pid = proc.pid();
    ProbeRun finish() {
        proc.write("x");
        proc.close_input();
        auto out = proc.read_rest();
        return parse_run(proc.wait(), std::move(out));
    }
};

RunningProbe start_program(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return RunningProbe{test::StartedProcess(args)};
}

RunningProbe start_probe(const std::vector<std::string>& args) { return start_program(kProbe, args); }

ProbeRun run_probe(const std::vector<std::string>& args) { return start_probe(args).finish(); }

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::uint64_t kernel_dev(dev_t d) {
    return (static_cast<std::uint64_t>(major(d)) << 20) | (minor(d) & 0xFFFFF);
}

class FsLsmPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::bpf_lsm_active()) GTEST_SKIP() << "BPF LSM is not active on this kernel; this test runs in the VM tier";
        bpf::install_libbpf_log();
        auto obj = FsLsmObject::load();
        ASSERT_TRUE(obj) << fmt_fs_lsm_error(obj.error());
        obj_ = std::move(*obj);
        auto probe = obj_->probe_lsm();
        ASSERT_TRUE(probe) << fmt_fs_lsm_error(probe.error());
        ::mkdir(kDir.c_str(), 0755);
        for (auto d : {"a", "b", "open"}) ::mkdir((kDir + "/" + d).c_str(), 0755);
        for (auto f : {"allowed", "denied", "secret", "a/x", "b/x", "open/x", "open/y"}) write_file(kDir + "/" + f, "x");
        std::uint8_t sel = 0;
        ASSERT_TRUE(obj_->maps().trie_selector.update_index(0, &sel));
    }

    void TearDown() override { obj_.reset(); }

    void attach() {
        auto r = obj_->attach_all();
        ASSERT_TRUE(r) << fmt_fs_lsm_error(r.error());
    }

    void tag_inode(const std::string& path) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        inode_key key{kernel_dev(st.st_dev), st.st_ino};
        std::uint8_t one = 1;
        ASSERT_TRUE(obj_->maps().target_inodes.update(key, one));
    }

    void exact(const std::string& path, Policy p) {
        std::uint8_t key[256];
        ASSERT_TRUE(encode_path_key(path, key));
        auto v = static_cast<std::uint8_t>(p);
        ASSERT_TRUE(obj_->maps().exact_paths.update(key, v));
    }

    void prefix(const bpf::MapHandle& trie, const std::string& path, Policy p) {
        path_lpm_key key{};
        key.prefix_len = static_cast<std::uint32_t>(path.size() * 8);
        std::memcpy(key.data, path.data(), path.size());
        auto v = static_cast<std::uint8_t>(p);
        ASSERT_TRUE(trie.update(key, v));
    }

    // Creates the cgroup afresh.
    static void new_cgroup(const std::string& cg) {
        ::rmdir(cg.c_str());
        ASSERT_EQ(::mkdir(cg.c_str(), 0755), 0) << errno_text(errno);
    }

    // Makes the cgroup a target.
    void target_cgroup(const std::string& cg) {
        struct {
            struct file_handle fh;
            unsigned char data[16];
        } h{};
        h.fh.handle_bytes = 16;
        int mount_id = 0;
        ASSERT_EQ(::name_to_handle_at(AT_FDCWD, cg.c_str(), &h.fh, &mount_id, 0), 0) << errno_text(errno);
        std::uint64_t id = 0;
        std::memcpy(&id, h.fh.f_handle, 8);
        std::uint8_t one = 1;
        ASSERT_TRUE(obj_->maps().target_cgroup_ids.update(id, one));
    }

    void select_trie(std::uint8_t v) { ASSERT_TRUE(obj_->maps().trie_selector.update_index(0, &v)); }

    std::uint64_t counter(const bpf::MapHandle& m) {
        auto v = m.sum_percpu_u64(0);
        EXPECT_TRUE(v) << v.error();
        return v ? *v : 0;
    }

    // Writes a compiled policy the way start does: exact map and trie A.
    void write_policy(const FilePolicy& policy) {
        for (const auto& [path, action] : policy.exact) exact(path, action);
        for (const auto& [path, action] : policy.prefixes) prefix(obj_->maps().prefix_trie_a, path, action);
    }

    std::unique_ptr<FsLsmObject> obj_;
};

TEST_F(FsLsmPrograms, TargetBinaryByInodeIsConfinedAndOthersAreNot) {
    attach();
    tag_inode(kProbe);
    exact(kDir + "/allowed", Policy::Allow);

    auto confined = run_probe({"open", kDir + "/allowed", kDir + "/denied"});
    EXPECT_EQ(confined.of(kDir + "/allowed"), "ok") << confined.out;
    EXPECT_EQ(confined.of(kDir + "/denied"), eperm()) << confined.out;
    EXPECT_GE(counter(obj_->maps().deny_counter), 1u);
    EXPECT_GE(counter(obj_->maps().open_counter), 2u);

    // This process is not a target: the same path opens.
    int fd = ::open((kDir + "/denied").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << errno_text(errno);
    if (fd >= 0) ::close(fd);
}

TEST_F(FsLsmPrograms, UntargetedProgramIsUntouched) {
    attach();
    exact(kDir + "/allowed", Policy::Allow);
    auto run = run_probe({"open", kDir + "/allowed", kDir + "/denied"});
    EXPECT_EQ(run.of(kDir + "/allowed"), "ok");
    EXPECT_EQ(run.of(kDir + "/denied"), "ok") << run.out;
    EXPECT_EQ(counter(obj_->maps().open_counter), 0u);
}

TEST_F(FsLsmPrograms, ExactDenyWinsOverPrefixAllowAndExactAllowNeedsNoPrefix) {
    attach();
    tag_inode(kProbe);
    prefix(obj_->maps().prefix_trie_a, kDir + "/", Policy::Allow);
    exact(kDir + "/secret", Policy::Deny);
    exact("/etc/hostname-not-under-prefix", Policy::Allow);
    auto run = run_probe({"open", kDir + "/allowed", kDir + "/a/x", kDir + "/secret"});
    EXPECT_EQ(run.of(kDir + "/allowed"), "ok") << run.out;
    EXPECT_EQ(run.of(kDir + "/a/x"), "ok") << run.out;
    EXPECT_EQ(run.of(kDir + "/secret"), eperm()) << run.out;
}

TEST_F(FsLsmPrograms, SelectorChoosesTheTrie) {
    attach();
    tag_inode(kProbe);
    prefix(obj_->maps().prefix_trie_a, kDir + "/a/", Policy::Allow);
    prefix(obj_->maps().prefix_trie_b, kDir + "/b/", Policy::Allow);

    select_trie(0);
    auto on_a = run_probe({"open", kDir + "/a/x", kDir + "/b/x"});
    EXPECT_EQ(on_a.of(kDir + "/a/x"), "ok") << on_a.out;
    EXPECT_EQ(on_a.of(kDir + "/b/x"), eperm()) << on_a.out;

    select_trie(7);  // any non-zero value selects B
    auto on_b = run_probe({"open", kDir + "/a/x", kDir + "/b/x"});
    EXPECT_EQ(on_b.of(kDir + "/a/x"), eperm()) << on_b.out;
    EXPECT_EQ(on_b.of(kDir + "/b/x"), "ok") << on_b.out;
}

TEST_F(FsLsmPrograms, ChildrenAndThreadsOfATargetStayConfined) {
    attach();
    tag_inode(kProbe);
    exact(kDir + "/allowed", Policy::Allow);
    auto forked = run_probe({"fork", kDir + "/allowed", kDir + "/denied"});
    EXPECT_EQ(forked.of(kDir + "/allowed"), "ok") << forked.out;
    EXPECT_EQ(forked.of(kDir + "/denied"), eperm()) << forked.out;
    auto threaded = run_probe({"thread", kDir + "/denied"});
    EXPECT_EQ(threaded.of(kDir + "/denied"), eperm()) << threaded.out;
    // A tagged task's exec opens its program under the policy, and the tag
    // survives into the new image.
    auto refused = run_probe({"exec", kProbe, "open", kDir + "/denied"});
    EXPECT_NE(refused.out.find("exec " + eperm()), std::string::npos) << refused.out;
    exact(kProbe, Policy::Allow);
    auto execd = run_probe({"exec", kProbe, "open", kDir + "/allowed", kDir + "/denied"});
    EXPECT_EQ(execd.of(kDir + "/allowed"), "ok") << execd.out;
    EXPECT_EQ(execd.of(kDir + "/denied"), eperm()) << execd.out;
}

// io_uring runs an IOSQE_ASYNC request on an io-wq worker and every request
// of an SQPOLL ring on the ring's thread; both are kernel-made threads of the
// target and decide like the target itself. The allowed open shows that a
// refusal is the policy's, not io_uring failing.
TEST_F(FsLsmPrograms, IoUringOpensOfATargetAreDecidedLikeItsOwn) {
    attach();
    tag_inode(kProbe);
    exact(kDir + "/allowed", Policy::Allow);
    for (const char* mode : {"uring-async", "uring-sqpoll"}) {
        auto run = run_probe({mode, kDir + "/allowed", kDir + "/denied"});
        EXPECT_EQ(run.of(kDir + "/allowed"), "ok") << mode << ": " << run.out;
        EXPECT_EQ(run.of(kDir + "/denied"), eperm()) << mode << ": " << run.out;
    }
}

TEST_F(FsLsmPrograms, ExecInTargetCgroupIsConfined) {
    const std::string cg = "/sys/fs/cgroup/korvane-vm-test";
    ASSERT_NO_FATAL_FAILURE(new_cgroup(cg));
    ASSERT_NO_FATAL_FAILURE(target_cgroup(cg));
    attach();
    // The exec's own open of the program is decided by the policy (the task
    // is tagged at its first open), so the program must be allowed.
    exact(kProbe, Policy::Allow);
    exact(kDir + "/allowed", Policy::Allow);

    auto run = run_probe(test::probe_in_cgroup(cg, {"open", kDir + "/allowed", kDir + "/denied"}));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.of(kDir + "/allowed"), "ok") << run.out;
    EXPECT_EQ(run.of(kDir + "/denied"), eperm()) << run.out;
    ::rmdir(cg.c_str());
}

struct EventSink {
    int policy_denies = 0;
    int other = 0;
    std::string last_path;
};

TEST_F(FsLsmPrograms, DenialRecordsAreThrottledWhileCountersMove) {
    attach();
    tag_inode(kProbe);
    EventSink sink;
    auto on_sample = [](void* ctx, int, void* data, __u32 size) {
        auto* s = static_cast<EventSink*>(ctx);
        if (size < sizeof(fs_event)) return;
        fs_event ev;
        std::memcpy(&ev, data, sizeof ev);
        if (ev.verdict == FS_VERDICT_DENY_POLICY && ev.op == FS_OP_OPEN) {
            ++s->policy_denies;
            s->last_path = reinterpret_cast<const char*>(ev.path);
        } else {
            ++s->other;
        }
    };
    perf_buffer* pb = perf_buffer__new(obj_->maps().events.fd(), 64, on_sample, nullptr, &sink, nullptr);
    ASSERT_NE(pb, nullptr);

    const int n = 80;
    auto run = run_probe({"loop", std::to_string(n), kDir + "/denied"});
    while (perf_buffer__poll(pb, 200) > 0) {
    }
    perf_buffer__free(pb);

    int failures = -1;
    long ms = -1;
    std::istringstream(run.out.substr(run.out.find("loop ") + 5)) >> failures >> ms;
    EXPECT_EQ(failures, n) << run.out;
    EXPECT_EQ(counter(obj_->maps().deny_counter), static_cast<std::uint64_t>(n));
    EXPECT_EQ(sink.other, 0);
    EXPECT_EQ(sink.last_path, kDir + "/denied");
    auto drops = counter(obj_->maps().throttle_drop_counter);
    EXPECT_EQ(static_cast<std::uint64_t>(sink.policy_denies) + drops, static_cast<std::uint64_t>(n));
    if (ms < 900) {
        EXPECT_EQ(sink.policy_denies, DENY_THROTTLE_THRESHOLD) << "loop took " << ms << " ms";
        EXPECT_EQ(drops, static_cast<std::uint64_t>(n - DENY_THROTTLE_THRESHOLD));
    } else {
        EXPECT_GE(drops, 1u) << "loop took " << ms << " ms";
    }
}

TEST_F(FsLsmPrograms, ArgumentPatternTagsTheExec) {
    std::vector<std::string> patterns = {"--confine-me-please"};
    auto table = validate_argv_patterns(patterns);
    ASSERT_TRUE(table);
    ASSERT_TRUE(apply_argv_patterns(obj_->maps().target_argv_patterns, *table));
    attach();
    exact(kDir + "/allowed", Policy::Allow);
    auto plain = run_probe({"open", kDir + "/denied"});
    EXPECT_EQ(plain.of(kDir + "/denied"), "ok") << plain.out;
    auto marked = run_probe({"open", kDir + "/allowed", kDir + "/denied", "--confine-me-please"});
    EXPECT_EQ(marked.of(kDir + "/allowed"), "ok") << marked.out;
    EXPECT_EQ(marked.of(kDir + "/denied"), eperm()) << marked.out;

    // An all-zero table switches capture off again.
    ArgvPatternTable empty{};
    ASSERT_TRUE(apply_argv_patterns(obj_->maps().target_argv_patterns, empty));
    auto after = run_probe({"open", kDir + "/denied", "--confine-me-please"});
    EXPECT_EQ(after.of(kDir + "/denied"), "ok") << after.out;
}

TEST_F(FsLsmPrograms, ProcessFoundByScanIsTaggedWithItsLaterThreads) {
    attach();
    exact(kDir + "/allowed", Policy::Allow);
    // Already running before the scan; its thread is created long after the
    // leader started (many clock ticks later) and must still be confined.
    auto running = start_probe({"wait", "thread", kDir + "/allowed", kDir + "/denied", "--scan-marker-4711"});
    auto other = start_probe({"wait", "open", kDir + "/denied"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<std::string> patterns = {"--scan-marker-4711"};
    long hz = ::sysconf(_SC_CLK_TCK);
    auto found = scan_proc_for_argv_targets(patterns, hz > 0 ? static_cast<std::uint64_t>(hz) : 100);
    ASSERT_TRUE(found) << fmt_proc_scan_error(found.error());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().tgid, static_cast<std::uint32_t>(running.pid));
    std::uint64_t tick = 1'000'000'000ULL / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
    ASSERT_TRUE(obj_->maps().nsec_per_tick.update_index(0, &tick));
    for (const auto& t : *found) ASSERT_TRUE(obj_->maps().target_pids.update(t.tgid, t.start_ns));

    auto r = running.finish();
    EXPECT_EQ(r.of(kDir + "/allowed"), "ok") << r.out;
    EXPECT_EQ(r.of(kDir + "/denied"), eperm()) << r.out;
    auto o = other.finish();
    EXPECT_EQ(o.of(kDir + "/denied"), "ok") << o.out;
}

// Tagged from user space while running: a thread that already existed (a
// thread pidfd tags it where the kernel has them, the leader's tag counts
// elsewhere) and the child it forks afterwards are confined.
TEST_F(FsLsmPrograms, ProcessTaggedByPidfdConfinesItsThreadsAndLaterChildren) {
    attach();
    exact(kDir + "/allowed", Policy::Allow);
    auto running = start_probe({"in-thread", "wait", "fork", kDir + "/allowed", kDir + "/denied"});
    auto other = start_probe({"wait", "open", kDir + "/denied"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto n = tag_running_process(obj_->maps().tagged_tasks, static_cast<std::uint32_t>(running.pid),
                                 [] { return true; });
    ASSERT_TRUE(n) << n.error();
    EXPECT_GE(*n, 1u);
    // A process that no longer matches once its pidfd is held is left alone.
    auto skipped = tag_running_process(obj_->maps().tagged_tasks, static_cast<std::uint32_t>(other.pid),
                                       [] { return false; });
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(*skipped, 0u);

    auto r = running.finish();
    EXPECT_EQ(r.of(kDir + "/allowed"), "ok") << r.out;
    EXPECT_EQ(r.of(kDir + "/denied"), eperm()) << r.out;
    auto o = other.finish();
    EXPECT_EQ(o.of(kDir + "/denied"), "ok") << o.out;
}

// Attach-mode access of a tagged task (its threads included) to an untagged
// process is refused with the same EPERM, record and counter as a refused
// open; read-mode access and access to another tagged process are not.
// /proc/ is allowed by path so that /proc/<pid>/mem meets only this check
// (which the kernel reports as EACCES there).
TEST_F(FsLsmPrograms, TaggedTaskReachesOnlyTaggedTasksInAttachMode) {
    attach();
    tag_inode(kProbe);
    prefix(obj_->maps().prefix_trie_a, "/proc/", Policy::Allow);
    const std::string victim_bin = kDir + "/victim";
    std::filesystem::copy_file(kProbe, victim_bin, std::filesystem::copy_options::overwrite_existing);
    ::chmod(victim_bin.c_str(), 0755);
    auto victim = start_program(victim_bin, {"wait", "open", "/proc/uptime"});
    auto sibling = start_probe({"wait", "open", "/proc/uptime"});  // tagged at its exec
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string v = std::to_string(victim.pid), proc = "/proc/" + v;

    std::vector<fs_event> records;
    auto on_sample = [](void* ctx, int, void* data, __u32 size) {
        if (size < sizeof(fs_event)) return;
        fs_event ev;
        std::memcpy(&ev, data, sizeof ev);
        static_cast<std::vector<fs_event>*>(ctx)->push_back(ev);
    };
    perf_buffer* pb = perf_buffer__new(obj_->maps().events.fd(), 64, on_sample, nullptr, &records, nullptr);
    ASSERT_NE(pb, nullptr);

    auto attach_run = start_probe({"wait", "attach", v});
    const auto attacker = static_cast<std::uint32_t>(attach_run.pid);
    EXPECT_EQ(attach_run.finish().of("attach"), eperm());
    EXPECT_EQ(run_probe({"in-thread", "seize", v}).of("seize"), eperm());
    EXPECT_EQ(run_probe({"vmread", v, "0x400000", "8"}).of("vmread"), eperm());
    auto getfd = run_probe({"getfd", v, "0"});
    EXPECT_EQ(getfd.of("pidfd_open"), "ok") << getfd.out;
    EXPECT_EQ(getfd.of("getfd"), eperm()) << getfd.out;
    auto procs = run_probe({"open", proc + "/mem", proc + "/environ", proc + "/stat"});
    EXPECT_EQ(procs.of(proc + "/mem"), std::to_string(EACCES)) << procs.out;
    EXPECT_EQ(procs.of(proc + "/environ"), "ok") << procs.out;
    EXPECT_EQ(procs.of(proc + "/stat"), "ok") << procs.out;
    auto among_tagged = run_probe({"attach", std::to_string(sibling.pid)});
    EXPECT_EQ(among_tagged.of("attach"), "ok") << among_tagged.out;

    while (perf_buffer__poll(pb, 200) > 0) {
    }
    perf_buffer__free(pb);
    EXPECT_EQ(counter(obj_->maps().deny_counter), 5u);
    ASSERT_EQ(records.size(), 5u);
    for (const auto& ev : records) {
        EXPECT_EQ(ev.op, FS_OP_PTRACE);
        EXPECT_EQ(ev.verdict, FS_VERDICT_DENY_POLICY);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.path)), proc);
    }
    EXPECT_EQ(records.front().host_pid, attacker);
    EXPECT_EQ(victim.finish().of("/proc/uptime"), "ok");
    EXPECT_EQ(sibling.finish().of("/proc/uptime"), "ok");
}

// A pidfd names a process, not file content: a target makes one (opened like
// a file since 6.9) and waits on its child with it, while a file that only
// bears a pidfd's name is decided by path as ever.
TEST_F(FsLsmPrograms, PidfdsOfATargetAreNotDecidedByPath) {
    attach();
    tag_inode(kProbe);
    const std::string named = kDir + "/anon_inode:[pidfd]";
    write_file(named, "x");
    auto waited = run_probe({"pidfd-wait"});
    EXPECT_EQ(waited.of("pidfd_open"), "ok") << waited.out;
    EXPECT_EQ(waited.of("clone_pidfd"), "ok") << waited.out;
    EXPECT_EQ(run_probe({"open", named}).of(named), eperm());
    EXPECT_EQ(counter(obj_->maps().deny_counter), 1u);
}

// A process of a target cgroup that was running before it became a target
// and has opened nothing since is tagged at its first attach-mode access,
// which is refused.
TEST_F(FsLsmPrograms, ProcessOfATargetCgroupIsTaggedAtItsFirstAttach) {
    attach();
    const std::string cg = "/sys/fs/cgroup/korvane-vm-ptrace";
    ASSERT_NO_FATAL_FAILURE(new_cgroup(cg));
    auto victim = start_probe({"wait", "pid"});
    auto running = start_probe(test::probe_in_cgroup(cg, {"wait", "attach", std::to_string(victim.pid)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(target_cgroup(cg));
    auto r = running.finish();
    EXPECT_EQ(r.of("attach"), eperm()) << r.out;
    EXPECT_EQ(counter(obj_->maps().deny_counter), 1u);
    victim.finish();
    ::rmdir(cg.c_str());
}

TEST_F(FsLsmPrograms, ReusedPidOutsideTheWindowIsNotTagged) {
    attach();
    auto running = start_probe({"wait", "open", kDir + "/denied"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint32_t tgid = static_cast<std::uint32_t>(running.pid);
    std::uint64_t wrong_start = 1;  // far before the real start: a previous holder of the pid
    ASSERT_TRUE(obj_->maps().target_pids.update(tgid, wrong_start));
    auto r = running.finish();
    EXPECT_EQ(r.of(kDir + "/denied"), "ok") << r.out;
    auto present = obj_->maps().target_pids.lookup<std::uint64_t>(tgid);
    ASSERT_TRUE(present);
    EXPECT_FALSE(present->has_value()) << "the stale entry is dropped at the first test";
}

TEST_F(FsLsmPrograms, PathLengthLimitFailsClosed) {
    attach();
    tag_inode(kProbe);
    prefix(obj_->maps().prefix_trie_a, kDir + "/", Policy::Allow);
    // Build paths of exactly 255 and 256 bytes below kDir.
    auto make = [](std::size_t total) {
        std::string p = kDir + "/long";
        ::mkdir(p.c_str(), 0755);
        while (p.size() + 1 + 100 < total) {
            p += "/" + std::string(100, 'd');
            ::mkdir(p.c_str(), 0755);
        }
        p += "/" + std::string(total - p.size() - 1, 'f');
        write_file(p, "x");
        return p;
    };
    std::string p255 = make(255);
    std::string p256 = make(256);
    ASSERT_EQ(p255.size(), 255u);
    ASSERT_EQ(p256.size(), 256u);
    // A short exact rule after a long path: stale bytes of the long path
    // must not reach the exact-map key.
    exact(kDir + "/allowed", Policy::Allow);
    prefix(obj_->maps().prefix_trie_a, kDir + "/a/", Policy::Deny);
    write_file(kDir + "/a/allowed", "x");
    exact(kDir + "/a/allowed", Policy::Allow);
    auto r = run_probe({"open", p255, p256, kDir + "/a/allowed", p255, kDir + "/allowed"});
    EXPECT_EQ(r.of(p255), "ok") << r.out;
    EXPECT_EQ(r.of(p256), eperm()) << r.out;
    EXPECT_EQ(r.of(kDir + "/a/allowed"), "ok") << r.out;
    EXPECT_EQ(r.of(kDir + "/allowed"), "ok") << r.out;
    EXPECT_EQ(counter(obj_->maps().tail_dirty_counter), 0u);
}

TEST_F(FsLsmPrograms, DeletedSuffixIsStrippedOnlyAtTheEnd) {
    attach();
    tag_inode(kProbe);
    const std::string gone = kDir + "/gone";
    const std::string odd = kDir + "/x (deleted)y";
    write_file(gone, "x");
    write_file(odd, "x");
    exact(gone, Policy::Allow);
    exact(kDir + "/xy", Policy::Allow);
    int fd = ::open(gone.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    // The probe reopens the unlinked file through this process's fd link: the
    // kernel names it ".../gone (deleted)", decided as ".../gone".
    std::string via = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    auto r = run_probe({"open", via, odd});
    ::close(fd);
    EXPECT_EQ(r.of(via), "ok") << r.out;
    EXPECT_EQ(r.of(odd), eperm()) << r.out;
}

TEST_F(FsLsmPrograms, CompiledPolicyWithBaselineLetsADynamicTargetRun) {
    attach();
    tag_inode(kProbeDyn);
    std::vector<LocalRule> rules(1);
    rules[0].name = "data";
    rules[0].destination_pattern = kDir + "/allowed";
    rules[0].action = Policy::Allow;
    rules[0].access_type = "file";
    std::vector<std::string> targets = {kProbeDyn};

    // Without the baseline even the dynamic loader is refused (the exec
    // fails, which the static probe reports).
    auto bare = compile_file_policy(rules, targets, false);
    ASSERT_TRUE(bare);
    write_policy(*bare);
    auto refused = run_probe({"exec", kProbeDyn, "open", kDir + "/allowed"});
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_EQ(refused.of(kDir + "/allowed"), "<missing>") << refused.out;

    auto full = compile_file_policy(rules, targets, true);
    ASSERT_TRUE(full);
    write_policy(*full);
    auto run = run_probe({"exec", kProbeDyn, "open", kDir + "/allowed", kDir + "/denied", "/etc/ld.so.cache"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.of(kDir + "/allowed"), "ok") << run.out;
    EXPECT_EQ(run.of(kDir + "/denied"), eperm()) << run.out;
}

TEST_F(FsLsmPrograms, OwnProcDirectoryIsDecidedAsProcSelf) {
    attach();
    tag_inode(kProbe);
    prefix(obj_->maps().prefix_trie_a, "/proc/self/", Policy::Allow);
    // /proc/self resolves to /proc/<own pid>/..., which is decided as /proc/self/...
    // /proc/thread-self resolves to /proc/<tgid>/task/<tid>/..., decided as
    // /proc/self/... as well.
    auto r = run_probe({"open", "/proc/self/status", "/proc/thread-self/stat", "/proc/1/status"});
    EXPECT_EQ(r.of("/proc/self/status"), "ok") << r.out;
    EXPECT_EQ(r.of("/proc/thread-self/stat"), "ok") << r.out;
    EXPECT_EQ(r.of("/proc/1/status"), eperm()) << r.out;
}

}  // namespace
}  // namespace korvane::fs_lsm
