// The file-access backend end to end on a kernel that runs BPF LSM: the
// test-fs-lsm command of the real executable, and the backend itself with
// targets by binary, cgroup and argument pattern, rule and targeting reloads,
// a binary replaced on disk, a target driving an untargeted process, and the
// release of everything at stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backend/fs_lsm/fs_lsm_backend.hpp"
#include "korvane_client/client.hpp"
#include "../unit/log_capture.hpp"
#include "bpf_support/libbpf_log.hpp"
#include "support/subprocess.hpp"
#include "util/os_error.hpp"
#include "vm_guest.hpp"

namespace korvane::fs_lsm {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kProbe = KORVANE_VM_PROBE;
const std::string kAgent = KORVANE_AGENT_BIN;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

// A run of a program whose output maps "path -> ok|errno".
struct Run {
    int status = -1;
    std::string out;
    std::string of(const std::string& path) const {
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(path + " ", 0) == 0) return line.substr(path.size() + 1);
        return "<missing>";
    }
};

Run run(const std::string& prog, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv);
    return Run{r.status, std::move(r.out)};
}

void copy_exec(const std::string& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

const std::string eperm = std::to_string(EPERM);

bool logged(const korvane::testing::LogCapture& cap, const std::string& part) {
    for (const auto& l : cap.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// The agent with its output (standard output and error) in `log`.
test::StartedProcess start_agent(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions opts;
    opts.env = {{"NO_COLOR", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    return test::StartedProcess(argv, opts, {log.string()});
}

// A probe in "serve" mode: a process that lives across agent runs and runs
// one command per request.
class Served {
public:
    Served(const std::string& prog, std::vector<std::string> args) : proc_(with_program(prog, std::move(args))) {}

    // Sends a command whose "done" comes later (one that starts a serving
    // child answers the following ones).
    bool send(const std::string& command) { return proc_.write(command + "\n"); }

    // The command's output lines up to its "done".
    Run ask(const std::string& command) {
        Run r;
        if (!send(command)) return r;
        while (auto line = proc_.read_line()) {
            if (*line == "done\n") {
                r.status = 0;
                break;
            }
            r.out += *line;
        }
        return r;
    }

private:
    static std::vector<std::string> with_program(const std::string& prog, std::vector<std::string> args) {
        args.insert(args.begin(), prog);
        return args;
    }
    test::StartedProcess proc_;
};

class FsLsmVm : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::bpf_lsm_active()) GTEST_SKIP() << "BPF LSM is not active on this kernel; this test runs in the VM tier";
        bpf::install_libbpf_log();
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "ok");
        std::ofstream(dir_ / "ok" / "x") << "x";
        std::ofstream(dir_ / "ok" / "secret") << "s";
        std::ofstream(dir_ / "other") << "o";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_ = "/tmp/fsb";
};

TEST_F(FsLsmVm, TestFsLsmCommandConfinesACopiedBinaryAndPasses) {
    fs::path target = "/root/cat-copy";
    copy_exec(kProbe, target);
    auto log = dir_ / "agent.log";
    const fs::path stats = "/run/korvane/test_fs_lsm_stats.json";
    fs::remove(stats);
    auto agent = start_agent({"test-fs-lsm", "--target", target.string(), "--deny", (dir_ / "ok" / "secret").string(),
                              "--duration", "120"},
                             log);
    // The statistics file appears once the programs are attached (the log is
    // block-buffered into the file until the process ends).
    bool ready = eventually([&] { return fs::exists(stats); }, 120s);
    if (!ready) {
        agent.signal(SIGKILL);
        agent.wait();
        FAIL() << "the agent never got ready:\n" << slurp(log);
    }
    auto confined = run(target, {"open", (dir_ / "ok" / "x").string(), (dir_ / "ok" / "secret").string()});
    EXPECT_EQ(confined.of((dir_ / "ok" / "x").string()), "ok") << confined.out;
    EXPECT_EQ(confined.of((dir_ / "ok" / "secret").string()), eperm) << confined.out;
    // Not a target: the same file opens.
    auto free_run = run(kProbe, {"open", (dir_ / "ok" / "secret").string()});
    EXPECT_EQ(free_run.of((dir_ / "ok" / "secret").string()), "ok") << free_run.out;

    std::this_thread::sleep_for(1500ms);  // one counter refresh after the opens
    agent.signal(SIGINT);
    const int status = agent.wait();
    auto text = slurp(log);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("test_fs_lsm: SIGINT received"), std::string::npos) << text;
    EXPECT_NE(text.find("test_fs_lsm: PASSED (opens="), std::string::npos) << text;
    EXPECT_NE(text.find("DENY op=open"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists("/run/korvane-agent.pid"));

    // Everything is detached: the target runs free again.
    auto after = run(target, {"open", (dir_ / "ok" / "secret").string()});
    EXPECT_EQ(after.of((dir_ / "ok" / "secret").string()), "ok") << after.out;
    fs::remove(target);
}

// The real executable, run twice over one running target: what the first run
// tagged stays confined after a SIGKILL and a new start (the tags are pinned
// in bpffs), a target binary already running before the agent is found by
// the start-up scan, and a clean stop ends the tags. A deny rule with an
// invalid pattern stops start-up with the rule and pattern named.
TEST_F(FsLsmVm, TagsSurviveAnAgentRestartAndEndWithACleanStop) {
    const fs::path tool = "/root/tool-r";
    copy_exec(kProbe, tool);
    const fs::path inner = dir_ / "ok" / "inner";  // no target; allowed to run
    copy_exec(kProbe, inner);
    const fs::path stats = "/run/korvane/test_fs_lsm_stats.json";
    const fs::path pin = "/sys/fs/bpf/korvane-agent/tagged_tasks";
    const std::string secret = (dir_ / "ok" / "secret").string(), ok = (dir_ / "ok" / "x").string();
    const std::vector<std::string> agent_args = {"test-fs-lsm", "--target", tool.string(), "--deny", secret,
                                                 "--duration", "300"};
    auto start_ready = [&](const fs::path& log) -> std::optional<test::StartedProcess> {
        fs::remove(stats);
        auto agent = start_agent(agent_args, log);
        if (!eventually([&] { return fs::exists(stats); }, 120s)) {
            agent.signal(SIGKILL);
            agent.wait();
            ADD_FAILURE() << "the agent never got ready:\n" << slurp(log);
            return std::nullopt;
        }
        return agent;
    };

    Served early(tool, {"serve"});  // running before any agent
    ASSERT_EQ(early.ask("open " + ok).of(ok), "ok");
    auto first = start_ready(dir_ / "first.log");
    ASSERT_TRUE(first);
    auto e1 = early.ask("open " + ok + " " + secret);
    EXPECT_EQ(e1.of(ok), "ok") << e1.out;
    EXPECT_EQ(e1.of(secret), eperm) << e1.out;
    EXPECT_EQ(early.ask("fork " + secret).of(secret), eperm);
    // Tagged at its exec of the target, then running another program: no
    // scan finds it by binary, only its tag (and its child, by its parent's
    // tag) keeps it confined after a restart.
    Served later(tool, {"exec", inner.string(), "serve"});
    EXPECT_EQ(later.ask("open " + secret).of(secret), eperm);

    first->signal(SIGKILL);
    first->wait();
    EXPECT_TRUE(fs::exists(pin));
    // While no agent runs nothing passes tags on: a child forked now starts
    // untagged, and from here on it answers for `later`.
    ASSERT_TRUE(later.send("child serve"));
    EXPECT_EQ(later.ask("open " + secret).of(secret), "ok");
    auto second = start_ready(dir_ / "second.log");
    ASSERT_TRUE(second);
    auto l2 = later.ask("open " + ok + " " + secret);
    EXPECT_EQ(l2.of(ok), "ok") << l2.out;
    EXPECT_EQ(l2.of(secret), eperm) << l2.out;
    EXPECT_EQ(later.ask("fork " + secret).of(secret), eperm);
    EXPECT_EQ(early.ask("open " + secret).of(secret), eperm);
    std::this_thread::sleep_for(1500ms);  // one counter refresh after the opens
    second->signal(SIGINT);
    EXPECT_EQ(second->wait(), 0) << slurp(dir_ / "second.log");
    EXPECT_NE(slurp(dir_ / "second.log").find("fs_lsm: task tags of the previous run taken over from " + pin.string()),
              std::string::npos);
    EXPECT_FALSE(fs::exists(pin));
    EXPECT_EQ(later.ask("open " + secret).of(secret), "ok");

    // The clean stop ended the tags: a new run confines the target binary
    // again (scan) but not the process that only had a tag.
    auto third = start_ready(dir_ / "third.log");
    ASSERT_TRUE(third);
    EXPECT_EQ(later.ask("open " + secret).of(secret), "ok");
    EXPECT_EQ(early.ask("open " + secret).of(secret), eperm);
    std::this_thread::sleep_for(1500ms);
    third->signal(SIGINT);
    EXPECT_EQ(third->wait(), 0) << slurp(dir_ / "third.log");

    std::vector<std::string> bad_args = {"test-fs-lsm", "--target", tool.string(), "--deny", "relative/secret",
                                         "--duration", "60"};
    EXPECT_NE(start_agent(bad_args, dir_ / "bad.log").wait(), 0);
    auto bad_log = slurp(dir_ / "bad.log");
    EXPECT_NE(bad_log.find("deny rule 0 (test_fs_lsm deny) has an invalid pattern \"relative/secret\": pattern must "
                           "start with '/'"),
              std::string::npos)
        << bad_log;
    fs::remove("/run/korvane-agent.pid");  // left by the failed start
    fs::remove(pin);  // a start that failed keeps the tags for the next one
    ::rmdir(pin.parent_path().c_str());
    fs::remove(tool);
}

LocalRule file_rule(std::string pattern, Policy action) {
    LocalRule r;
    r.name = pattern;
    r.destination_pattern = std::move(pattern);
    r.action = action;
    r.access_type = "file";
    return r;
}

// The backend started on its own runtime, stopped on request or at the end
// (also when an assertion ends the test early).
class BackendRun {
public:
    BackendRun(FsLsmConfig fs_lsm, TargetingConfig targeting, std::shared_ptr<KorvaneClient> client,
               std::optional<fs::path> config_path = std::nullopt,
               std::shared_ptr<ReloadNotify> reload = std::make_shared<ReloadNotify>())
        : backend_(new_fs_lsm_backend(std::move(fs_lsm), std::move(targeting), std::move(config_path),
                                      std::move(client), std::move(reload))) {
        asio::co_spawn(io_, backend_->start(shutdown_), [this](std::exception_ptr, backend::BackendResult r) {
            if (!r) error_ = r.error().message();
            started_ = r ? 1 : 2;
        });
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~BackendRun() { stop(); }
    BackendRun(const BackendRun&) = delete;
    BackendRun& operator=(const BackendRun&) = delete;

    // True once the statistics file appears (the programs are attached).
    bool ready(const fs::path& stats) {
        return eventually([&] { return fs::exists(stats) || started_ != 0; }, 120s) && started_ == 0;
    }
    const std::string& error() const { return error_; }
    FsLsmBackend& backend() { return *backend_; }

    // Shuts down and stops the backend; true when start ended with success
    // and stop completed.
    bool stop() {
        if (stopped_) return false;
        stopped_ = true;
        shutdown_->trigger();
        bool ended = eventually([&] { return started_ != 0; }, 20s);
        std::atomic<bool> done{false};
        asio::co_spawn(io_, backend_->stop(), [&](std::exception_ptr, backend::BackendResult) { done = true; });
        bool stopped = eventually([&] { return done.load(); }, 20s);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        return ended && started_ == 1 && stopped;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::unique_ptr<FsLsmBackend> backend_;
    std::shared_ptr<ShutdownWatch> shutdown_ = std::make_shared<ShutdownWatch>();
    std::atomic<int> started_{0};  // 1: returned with success, 2: failed
    std::string error_;
    std::thread threads_[2];
    bool stopped_ = false;
};

// The word after "<op> " on the line of that op ("hold 3", "load 0x4bf320").
std::string word_after(const Run& r, const std::string& op) {
    auto v = r.of(op);
    return v.substr(0, v.find_first_of(" \n"));
}

// True when a line of ps output begins with the pid.
bool lists_pid(const std::string& ps, const std::string& pid) {
    std::istringstream in(ps);
    std::string first, line;
    while (std::getline(in, line))
        if (std::istringstream(line) >> first && first == pid) return true;
    return false;
}

// A target (a copy of the probe, by binary) of root and of an ordinary user
// reaches a file denied to it through an untargeted process of its own user
// only while no agent enforces: ptrace attach and seize reading the bytes the
// other process loaded, process_vm_readv of them, and pidfd_getfd of the
// descriptor the other process holds, through a pidfd the target makes and
// through one inherited from an untargeted parent. Read-mode access (ps,
// /proc/<pid>/environ) stays, and the target can wait on its child through
// a pidfd. /proc/ is allowed by path so that /proc/<pid>/mem meets only the
// ptrace check.
TEST_F(FsLsmVm, TargetCannotDriveAnUntargetedProcessOfItsUser) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path tool = dir_ / "tool";
    copy_exec(kProbe, tool);
    const std::string secret = (dir_ / "secret").string();
    std::ofstream(secret) << "s3cret";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    const fs::path stats = dir_ / "stats.json";

    struct Victim {
        std::string uid;
        std::unique_ptr<Served> proc;
        std::string pid, addr, fd;
    };
    std::vector<Victim> victims;
    for (std::string uid : {"0", "1000"}) {
        Victim v{uid, std::make_unique<Served>(kProbe, std::vector<std::string>{"as", uid, "exec", kProbe, "serve"})};
        v.addr = word_after(v.proc->ask("load " + secret), "load");
        v.fd = word_after(v.proc->ask("hold " + secret), "hold");
        v.pid = word_after(v.proc->ask("pid"), "pid");
        ASSERT_FALSE(v.addr.empty() || v.fd.empty() || v.pid.empty()) << "victim of uid " << uid;
        victims.push_back(std::move(v));
    }
    // The target, as the victim's user, runs one command.
    auto target = [&](const Victim& v, std::vector<std::string> cmd) {
        std::vector<std::string> args = {"as", v.uid, "exec", tool.string()};
        args.insert(args.end(), cmd.begin(), cmd.end());
        return run(kProbe, args);
    };
    auto inherited = [&](const Victim& v) {
        return run(kProbe, {"as", v.uid, "pidfd-exec", v.pid, "9", tool.string(), "getfd-held", "9", v.fd});
    };

    FsLsmConfig fs_lsm;
    fs_lsm.enabled = true;
    fs_lsm.stats_path = stats.string();
    TargetingConfig targeting;
    targeting.target_binaries = {tool.string()};
    {
        BackendRun agent(fs_lsm, targeting,
                         KorvaneClient::new_local_only(
                             {file_rule("/proc/", Policy::Allow), file_rule("/bin/busybox", Policy::Allow)},
                             Policy::Allow, std::nullopt));
        ASSERT_TRUE(agent.ready(stats)) << agent.error();
        for (const auto& v : victims) {
            SCOPED_TRACE("uid " + v.uid);
            EXPECT_EQ(target(v, {"open", secret}).of(secret), eperm);
            auto attach = target(v, {"attach", v.pid, v.addr});
            EXPECT_EQ(attach.of("attach"), eperm) << attach.out;
            EXPECT_EQ(attach.of("attach-data"), "<missing>") << attach.out;
            EXPECT_EQ(target(v, {"seize", v.pid, v.addr}).of("seize"), eperm);
            EXPECT_EQ(target(v, {"vmread", v.pid, v.addr, "6"}).of("vmread"), eperm);
            auto getfd = target(v, {"getfd", v.pid, v.fd});
            EXPECT_EQ(getfd.of("pidfd_open"), "ok") << getfd.out;
            EXPECT_EQ(getfd.of("getfd"), eperm) << getfd.out;
            auto held = inherited(v);
            EXPECT_EQ(held.of("getfd"), eperm) << held.out;
            const std::string proc = "/proc/" + v.pid;
            auto procs = target(v, {"open", proc + "/mem", proc + "/environ", proc + "/stat"});
            EXPECT_EQ(procs.of(proc + "/mem"), std::to_string(EACCES)) << procs.out;
            EXPECT_EQ(procs.of(proc + "/environ"), "ok") << procs.out;
            EXPECT_EQ(procs.of(proc + "/stat"), "ok") << procs.out;
            auto ps = target(v, {"exec", "/bin/busybox", "ps"});
            EXPECT_TRUE(lists_pid(ps.out, v.pid)) << ps.out;
            auto waited = target(v, {"pidfd-wait"});
            EXPECT_EQ(waited.of("pidfd_open"), "ok") << waited.out;
            EXPECT_EQ(waited.of("clone_pidfd"), "ok") << waited.out;
            // The victim itself is not confined.
            EXPECT_EQ(v.proc->ask("open " + secret).of(secret), "ok");
        }
        EXPECT_TRUE(agent.stop()) << agent.error();
    }
    for (const auto& v : victims) {
        SCOPED_TRACE("uid " + v.uid + ", agent stopped");
        auto attach = target(v, {"attach", v.pid, v.addr});
        EXPECT_EQ(attach.of("attach"), "ok") << attach.out;
        EXPECT_EQ(attach.of("attach-data"), "s3cret") << attach.out;
        auto seize = target(v, {"seize", v.pid, v.addr});
        EXPECT_EQ(seize.of("seize-data"), "s3cret") << seize.out;
        auto vmread = target(v, {"vmread", v.pid, v.addr, "6"});
        EXPECT_EQ(vmread.of("vmread-data"), "s3cret") << vmread.out;
        auto getfd = target(v, {"getfd", v.pid, v.fd});
        EXPECT_EQ(getfd.of("getfd-data"), "s3cret") << getfd.out;
        auto held = inherited(v);
        EXPECT_EQ(held.of("getfd-data"), "s3cret") << held.out;
        const std::string mem = "/proc/" + v.pid + "/mem";
        EXPECT_EQ(target(v, {"open", mem}).of(mem), "ok");
    }
}

// Processes of a target cgroup, of a cgroup below it and of a cgroup that a
// SIGHUP adds to the targets, each running before the start and holding
// another cgroup's cgroup.procs open for writing, move themselves out without
// opening anything in between: the start-up scan (the SIGHUP for the last)
// tagged them, so they and their children stay confined. A process of the
// cgroup they moved to is not.
TEST_F(FsLsmVm, MembersOfATargetCgroupThatLeaveItStayConfined) {
    const std::string root = "/sys/fs/cgroup/", out = root + "korvane-fsm-out";
    const std::vector<std::string> cgroups = {root + "korvane-fsm", root + "korvane-fsm/inner",
                                              root + "korvane-fsm-late", out};
    auto remove_cgroups = [&] {
        for (const auto& d : cgroups) ::rmdir(d.c_str());
    };
    remove_cgroups();
    for (const auto& d : cgroups) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    const std::string ok = (dir_ / "ok" / "x").string(), secret = (dir_ / "ok" / "secret").string();
    const fs::path stats = dir_ / "stats.json", cfg = dir_ / "config.toml";
    auto write_config = [&](const std::string& list) {
        std::ofstream(cfg) << "[agent]\nmode = \"local\"\n[agent.fs_lsm]\nenabled = true\n[agent.targeting]\n"
                           << "target_cgroups = [" << list << "]\n";
    };
    write_config("\"korvane-fsm\"");
    {
        struct Member {
            std::string cgroup;
            std::unique_ptr<Served> proc;
            std::string fd, pid;
        };
        std::vector<Member> members;
        for (std::size_t i = 0; i < 3; ++i) {
            Member m{cgroups[i], std::make_unique<Served>(kProbe, test::probe_in_cgroup(cgroups[i], {"serve"}))};
            m.fd = word_after(m.proc->ask("hold-write " + out + "/cgroup.procs"), "hold-write");
            m.pid = word_after(m.proc->ask("pid"), "pid");
            ASSERT_FALSE(m.fd.empty() || m.pid.empty()) << m.cgroup;
            members.push_back(std::move(m));
        }

        FsLsmConfig fs_lsm;
        fs_lsm.enabled = true;
        fs_lsm.stats_path = stats.string();
        TargetingConfig targeting;
        targeting.target_cgroups = {"korvane-fsm"};
        auto reload = std::make_shared<ReloadNotify>();
        korvane::testing::LogCapture cap("backend::fs_lsm::backend");
        BackendRun agent(fs_lsm, targeting,
                         KorvaneClient::new_local_only({file_rule((dir_ / "ok/").string(), Policy::Allow),
                                                        file_rule(secret, Policy::Deny)},
                                                       Policy::Allow, std::nullopt),
                         cfg, reload);
        ASSERT_TRUE(agent.ready(stats)) << agent.error();
        EXPECT_TRUE(logged(cap, "info fs_lsm: cgroup bootstrap scan tagged 2 already-running process(es) of target "
                                "cgroups"));
        // Not a target yet.
        EXPECT_EQ(members[2].proc->ask("open " + secret).of(secret), "ok");
        write_config("\"korvane-fsm\", \"korvane-fsm-late\"");
        reload->notify();
        EXPECT_TRUE(eventually([&] { return logged(cap, "info fs_lsm: tagged 1 process(es) found in target cgroups"); },
                               10s));

        for (const auto& m : members) {
            SCOPED_TRACE(m.cgroup);
            EXPECT_EQ(m.proc->ask("move " + m.fd).of("move"), "ok");
            EXPECT_EQ(slurp("/proc/" + m.pid + "/cgroup"), "0::/korvane-fsm-out\n");
            auto self = m.proc->ask("open " + ok + " " + secret);
            EXPECT_EQ(self.of(ok), "ok") << self.out;
            EXPECT_EQ(self.of(secret), eperm) << self.out;
            EXPECT_EQ(m.proc->ask("fork " + secret).of(secret), eperm);
        }
        auto outsider = run(kProbe, test::probe_in_cgroup(out, {"open", secret}));
        EXPECT_EQ(outsider.of(secret), "ok") << outsider.out;
        EXPECT_TRUE(agent.stop()) << agent.error();
    }
    remove_cgroups();
}

TEST_F(FsLsmVm, BackendConfinesByBinaryCgroupAndPatternFollowsReloadsAndReleasesAll) {
    const fs::path bin_dir = dir_ / "bin";
    fs::create_directories(bin_dir);
    const fs::path tool = bin_dir / "tool";
    copy_exec(kProbe, tool);
    const std::string cg = "/sys/fs/cgroup/korvane-fsb";
    ::rmdir(cg.c_str());
    ASSERT_EQ(::mkdir(cg.c_str(), 0755), 0) << errno_text(errno);
    const fs::path cfg = dir_ / "config.toml";
    auto write_config = [&](const std::string& patterns) {
        std::ofstream(cfg) << "[agent]\nmode = \"local\"\n[agent.fs_lsm]\nenabled = true\n[agent.targeting]\n"
                           << "target_binaries = [\"" << tool.string() << "\"]\n"
                           << "target_cgroups = [\"korvane-fsb\"]\n"
                           << "target_argv_patterns = [" << patterns << "]\n";
    };
    write_config("\"--fsb-first\"");

    std::vector<LocalRule> rules = {file_rule((dir_ / "ok/").string(), Policy::Allow),
                                    file_rule((dir_ / "ok" / "secret").string(), Policy::Deny),
                                    file_rule(kProbe, Policy::Allow)};
    auto client = KorvaneClient::new_local_only(rules, Policy::Allow, std::nullopt);
    FsLsmConfig fs_lsm;
    fs_lsm.enabled = true;
    fs_lsm.stats_path = (dir_ / "stats" / "fs_lsm_stats.json").string();
    TargetingConfig targeting;
    targeting.target_binaries = {tool.string()};
    targeting.target_cgroups = {"korvane-fsb"};
    targeting.target_argv_patterns = {"--fsb-first"};
    auto reload = std::make_shared<ReloadNotify>();
    BackendRun agent(fs_lsm, targeting, client, cfg, reload);
    auto* backend = &agent.backend();
    auto stats = dir_ / "stats" / "fs_lsm_stats.json";
    ASSERT_TRUE(agent.ready(stats)) << "backend not ready: " << agent.error();
    EXPECT_NE(slurp(stats).find("\"rule_reloads\":1,"), std::string::npos) << slurp(stats);

    const std::string ok = (dir_ / "ok" / "x").string(), secret = (dir_ / "ok" / "secret").string(),
                      other = (dir_ / "other").string();
    // By binary.
    auto by_bin = run(tool, {"open", ok, secret, other});
    EXPECT_EQ(by_bin.of(ok), "ok") << by_bin.out;
    EXPECT_EQ(by_bin.of(secret), eperm) << by_bin.out;
    EXPECT_EQ(by_bin.of(other), eperm) << by_bin.out;
    // By cgroup.
    auto by_cg = run(kProbe, test::probe_in_cgroup(cg, {"open", ok, other}));
    EXPECT_EQ(by_cg.of(ok), "ok") << by_cg.out;
    EXPECT_EQ(by_cg.of(other), eperm) << by_cg.out;
    // By argument pattern.
    auto by_argv = run(kProbe, {"open", ok, other, "--fsb-first"});
    EXPECT_EQ(by_argv.of(other), eperm) << by_argv.out;
    // Nothing else.
    auto plain = run(kProbe, {"open", other, "--fsb-second"});
    EXPECT_EQ(plain.of(other), "ok") << plain.out;

    // A targeting change in the file, announced by SIGHUP: the new pattern
    // confines at once and the policy moves to the other trie.
    write_config("\"--fsb-first\", \"--fsb-second\"");
    auto t0 = std::chrono::steady_clock::now();
    reload->notify();
    ASSERT_TRUE(eventually([&] { return backend->shared()->active_trie.load(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    auto second = run(kProbe, {"open", other, "--fsb-second"});
    EXPECT_EQ(second.of(other), eperm) << second.out;
    EXPECT_TRUE(eventually(
        [&] {
            auto s = slurp(stats);
            return s.find("\"rule_reloads\":2,") != std::string::npos && s.find("\"active_trie\":1,") != std::string::npos;
        },
        3s))
        << slurp(stats);

    // A rule change in the client's cache reaches the kernel at the next tick.
    rules.push_back(file_rule((dir_ / "ok" / "x").string(), Policy::Deny));
    RuleCache cache;
    for (const auto& r : rules) cache.rules.push_back(rule_from_local_rule(r));
    sort_rules(cache.rules);
    client->store_rule_cache(cache);
    EXPECT_TRUE(eventually([&] { return run(tool, {"open", ok}).of(ok) == eperm; }, 10s));
    EXPECT_EQ(backend->shared()->active_trie.load(), false);

    // A deny rule with an invalid pattern: neither the tick nor a SIGHUP
    // loads the new set (which also drops the deny on ok/x); the error names
    // the rule. Fixed, the new set loads.
    auto store = [&](const std::vector<LocalRule>& rs) {
        RuleCache c;
        for (const auto& r : rs) c.rules.push_back(rule_from_local_rule(r));
        sort_rules(c.rules);
        client->store_rule_cache(c);
    };
    std::vector<LocalRule> fixed(rules.begin(), rules.end() - 1);
    auto broken = fixed;
    LocalRule bad = file_rule((dir_ / "ok" / "x//y").string(), Policy::Deny);
    bad.name = "bad deny";
    broken.push_back(bad);
    korvane::testing::LogCapture cap("backend::fs_lsm::backend");
    store(broken);
    EXPECT_TRUE(eventually([&] { return logged(cap, "has an invalid pattern"); }, 5s));
    reload->notify();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(run(tool, {"open", ok}).of(ok), eperm);
    EXPECT_EQ(backend->shared()->active_trie.load(), false);
    EXPECT_TRUE(logged(cap, "error fs_lsm: rule_sync (tick) reload failed: policy encoder: deny rule 3 (bad deny) "
                            "has an invalid pattern \"" + (dir_ / "ok" / "x//y").string() + "\""));
    EXPECT_TRUE(logged(cap, "error fs_lsm: rule_sync (SIGHUP) reload failed: policy encoder: deny rule 3 (bad deny)"));
    store(fixed);
    EXPECT_TRUE(eventually([&] { return run(tool, {"open", ok}).of(ok) == "ok"; }, 10s));

    // The binary replaced on disk stays confined under its new inode.
    copy_exec(kProbe, bin_dir / "tool.new");
    fs::rename(bin_dir / "tool.new", tool);
    ASSERT_TRUE(eventually([&] { return backend->shared()->inode_refreshes.load() == 1; }, 10s));
    auto replaced = run(tool, {"open", other});
    EXPECT_EQ(replaced.of(other), eperm) << replaced.out;

    EXPECT_TRUE(agent.stop()) << agent.error();

    // Detached: every target runs free.
    EXPECT_EQ(run(tool, {"open", other}).of(other), "ok");
    EXPECT_EQ(run(kProbe, test::probe_in_cgroup(cg, {"open", other})).of(other), "ok");
    EXPECT_EQ(run(kProbe, {"open", other, "--fsb-first"}).of(other), "ok");
    ::rmdir(cg.c_str());
}

}  // namespace
}  // namespace korvane::fs_lsm
