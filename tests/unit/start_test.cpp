// The start command's order of bring-up and take-down, against fake host
// operations, a fake backend and a fake file-access backend.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "main/client_setup.hpp"
#include "backend/mod/client_adapter.hpp"
#include "main/pidfile.hpp"
#include "main/signals.hpp"
#include "main/start.hpp"
#include "support/temp_host.hpp"
#include "util/log.hpp"

using namespace korvane;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rs = korvane::rejection_server;

namespace {

// Captures what the root logger ("korvane_agent") writes.
class RootLog {
public:
    // Adds a 512-line ring-buffer sink to the root logger with pattern "%l %v". Each captured line
    // then reads as level, space, message, the form every expected string here uses. The level
    // drops to debug so debug lines are captured, and the old level is kept for the destructor.
    RootLog() : logger_(log::root()), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        old_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
    }
    // Removes only this sink and restores the level, so two captures alive at once unwind
    // independently. FileAccessOutcomes nests one inside the fixture's own capture.
    ~RootLog() {
        auto& s = logger_->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
        logger_->set_level(old_);
    }
    // Trailing CR/LF is stripped because formatted lines end with the line ending, which would
    // break the exact comparisons in has().
    std::vector<std::string> lines() const {
        auto v = sink_->last_formatted();
        for (auto& l : v)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return v;
    }
    bool has(std::string_view line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // rfind(prefix, 0) == 0 is a starts-with test.
    bool has_prefix(std::string_view prefix) const {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_;
};

// Ordered record of what the fakes were asked to do.
struct Events {
    // The fakes add events from the io_context threads while the test thread reads, so both sides
    // take this lock.
    std::mutex mu;
    std::vector<std::string> list;
    void add(std::string e) {
        std::lock_guard lk(mu);
        list.push_back(std::move(e));
    }
    // Returns a copy taken under the lock, so callers can search it while the agent is still
    // adding events.
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return list;
    }
};

// ReturnAtOnce finishes run successfully at once; WaitForShutdown blocks until the watch triggers;
// Fail returns an init error "queue gone".
enum class RunMode { ReturnAtOnce, WaitForShutdown, Fail };

// The name "nfqueue" and the stats {7, 5, 2} reappear in the log lines the tests expect ("7
// packets processed, 5 allowed, 2 dropped").
class FakeBackend final : public backend::FilterBackend {
public:
    FakeBackend(Events& ev, RunMode mode, backend::BackendOptions opts) : ev_(ev), mode_(mode), options(std::move(opts)) {}
    std::string_view name() const override { return "nfqueue"; }
    asio::awaitable<backend::BackendResult> run(std::shared_ptr<ShutdownWatch> shutdown) override {
        ev_.add("run");
        if (mode_ == RunMode::Fail) co_return Unexpected(backend::BackendError::init("queue gone"));
        if (mode_ == RunMode::WaitForShutdown) co_await shutdown->wait();
        co_return backend::BackendResult{};
    }
    // While hold_stop is set and still false, stop polls every 10 ms, standing in for a hanging
    // shutdown. run_to_last_resort releases it from the exit_process hook.
    asio::awaitable<backend::BackendResult> stop() override {
        ev_.add("stop");
        // A shutdown that hangs until the test lets it go.
        while (hold_stop && !hold_stop->load()) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return backend::BackendResult{};
    }
    std::atomic<bool>* hold_stop = nullptr;  // stop returns once it reads true
    backend::BackendStats stats() const override { return {7, 5, 2}; }

private:
    Events& ev_;
    RunMode mode_;

public:
    backend::BackendOptions options;
};

// Ok waits for shutdown and then succeeds. Environment and Init return the two error kinds
// FileAccessOutcomes expects to be handled differently. Throw escapes the coroutine with an
// exception.
enum class FsMode { Ok, Environment, Init, Throw };

class FakeFs final : public FsLsmService {
public:
    FakeFs(Events& ev, FsMode mode) : ev_(ev), mode_(mode) {}
    asio::awaitable<backend::BackendResult> start(std::shared_ptr<ShutdownWatch> shutdown) override {
        ev_.add("fs start");
        switch (mode_) {
        case FsMode::Ok: co_await shutdown->wait(); co_return backend::BackendResult{};
        case FsMode::Environment:
            co_return Unexpected(backend::BackendError::environment("preflight: BPF LSM is not active"));
        case FsMode::Init: co_return Unexpected(backend::BackendError::init("target is the agent itself"));
        case FsMode::Throw: throw std::runtime_error("fs task blew up");
        }
        co_return backend::BackendResult{};
    }
    asio::awaitable<void> stop() override {
        ev_.add("fs stop");
        co_return;
    }

private:
    Events& ev_;
    FsMode mode_;
};

// Each test gets its own directory named after the pid and the test, and every path the agent
// reads or writes points into it. Every hook used here is a fake that records its call in events.
// Flags below let a test choose each fake's outcome before calling run().
class Start : public ::testing::Test {
public:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("korvane-start-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "proc/sys/kernel");
        // A parsable kernel release is needed so the start-up kernel check finds one.
        std::ofstream(dir / "proc/sys/kernel/osrelease") << "6.1.0-18-amd64\n";
        hooks.paths.proc = dir / "proc";
        hooks.paths.run = dir / "run";
        hooks.paths.sys = dir / "sys";
        hooks.paths.etc = dir / "etc";
        // Off so that tests do not take over process signals; only run_to_last_resort turns it on.
        hooks.handle_signals = false;
        hooks.detect_interface = [] { return std::optional<std::string>("eth9"); };
        // Records "create", keeps the options for later checks, and when hang_stop is set points
        // the backend's hold_stop at stop_released.
        hooks.create_backend = [this](std::string_view, std::string, std::uint16_t,
                                      std::shared_ptr<backend::DecisionClient>,
                                      backend::BackendOptions opts) -> backend::CreateResult {
            events.add("create");
            options = opts;
            auto b = std::make_unique<FakeBackend>(events, run_mode, opts);
            if (hang_stop) b->hold_stop = &stop_released;
            return backend::BackendPtr(std::move(b));
        };
        hooks.fs_lsm = [this](FsLsmConfig, TargetingConfig, std::optional<fs::path>, std::shared_ptr<KorvaneClient>,
                              std::shared_ptr<ReloadNotify>) -> std::unique_ptr<FsLsmService> {
            return std::make_unique<FakeFs>(events, fs_mode);
        };
        // Returns alias_outcome, so a test picks added, already_present or failed.
        hooks.dns.add_alias = [this](const rs::Ipv4& a) {
            events.add("alias " + a.to_string());
            return alias_outcome;
        };
        hooks.dns.remove_alias = [this](const rs::Ipv4& a) { events.add("remove alias " + a.to_string()); };
        // Records the dumpable flag at the moment the CA is generated, then creates a real CA.
        // dumpable_at_ca stays -1 if this never runs.
        hooks.dns.generate_ca = [this]() -> Result<rs::LocalCa> {
            events.add("generate ca");
            dumpable_at_ca = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
            return rs::generate_ca();
        };
        // install_ca reports ca_installs, letting a case pretend the CA was not installed.
        hooks.dns.install_ca = [this](const rs::LocalCa&) {
            events.add("install ca");
            return ca_installs;
        };
        hooks.dns.uninstall_ca = [this] { events.add("uninstall ca"); };
        // A plain lambda that calls a coroutine function: a coroutine lambda
        // would keep its captures in the lambda object, which run_agent
        // releases while the server task still runs.
        hooks.dns.run_server = [this](std::string message, std::optional<rs::LocalCa> ca,
                                      std::shared_ptr<ShutdownWatch> shutdown, rs::BoundPortsSender ports,
                                      rs::Ipv4) {
            return fake_server(this, std::move(message), std::move(ca), std::move(shutdown), std::move(ports));
        };
        // The event is recorded even when the redirect is refused. That is why "HTTPS redirect
        // refused" expects a 443 dnat event with no matching removal.
        hooks.dns.add_dnat = [this](const rs::Ipv4& a, std::uint16_t port, std::uint16_t local) {
            events.add("dnat " + a.to_string() + ":" + std::to_string(port) + "->" + std::to_string(local));
            return !(port == 443 && fail_https_dnat) && !(port == 80 && fail_http_dnat);
        };
        hooks.dns.remove_dnat = [this](const rs::DnatRedirect& r) {
            events.add("remove dnat " + std::to_string(r.port) + "->" + std::to_string(r.local_port));
        };
        // The rejection message shows up in the fake server's event, and the one rule shows up in
        // the rule log lines.
        config.agent.mode = AgentMode::Local;
        config.default_policy = Policy::Allow;
        config.rejection_message = "Not for agents.";
        LocalRule deny;
        deny.name = "no-example";
        deny.destination_pattern = "*.example.org";
        config.rules.push_back(deny);
    }
    void TearDown() override { fs::remove_all(dir); }

    // As a coroutine function it holds its own copies of the arguments in its frame. They outlive
    // the hook lambda.
    static asio::awaitable<void> fake_server(Start* t, std::string message, std::optional<rs::LocalCa> ca,
                                             std::shared_ptr<ShutdownWatch> shutdown, rs::BoundPortsSender ports) {
        t->events.add("server '" + message + "' ca=" + (ca ? "yes" : "no"));
        // Without report_ports the sender is dropped unsent, and the agent then logs "Rejection
        // server failed to report bound ports".
        if (!t->report_ports) co_return;  // the sender goes away unsent
        ports.send(t->bound);
        co_await shutdown->wait();
        t->events.add("server ended");
    }

    // Starts run_agent_with on an io_context served by two threads and waits up to 20 s for it to
    // finish. It then stops and joins the threads and returns the agent's Result, so all fakes
    // have finished before the test inspects events.
    Result<void> run() {
        asio::io_context io;
        auto fut = asio::co_spawn(io, run_agent_with(config, fs::path("/etc/korvane/config.toml"), hooks),
                                  asio::use_future);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
        auto status = fut.wait_for(std::chrono::seconds(20));
        EXPECT_EQ(status, std::future_status::ready) << "run_agent did not return";
        io.stop();
        for (auto& t : threads) t.join();
        return fut.get();
    }

    bool has(const std::string& e) {
        auto all = events.get();
        return std::find(all.begin(), all.end(), e) != all.end();
    }
    // Checks up to 500 times at 10 ms intervals, about 5 s in all, then returns one final
    // evaluation of the predicate.
    static bool eventually(const std::function<bool()>& pred) {
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }
    // A signal counts as taken over once its disposition is no longer SIG_DFL. Raising SIGTERM
    // before that would end the test process under the default action.
    static bool handled(int sig) {
        struct sigaction current{};
        ::sigaction(sig, nullptr, &current);
        return current.sa_handler != SIG_DFL;
    }

    // Serves until a SIGTERM, hangs in the shutdown, and takes a second
    // SIGTERM: the last-resort clean-up runs and "ends the process", which
    // here lets the hanging shutdown go on.
    void run_to_last_resort() {
        hooks.handle_signals = true;
        run_mode = RunMode::WaitForShutdown;
        hang_stop = true;
        stop_released = false;
        // The hook records "exit N" and releases the hanging stop, so run_agent can return instead
        // of the process ending.
        hooks.exit_process = [this](int status) {
            events.add("exit " + std::to_string(status));
            stop_released = true;
        };
        // run blocks, so the agent runs on its own thread while this thread raises the signals.
        std::thread agent([this] { (void)run(); });
        // The first SIGTERM starts shutdown, which hangs in stop. The second must reach the last
        // resort, seen as "exit 1".
        ASSERT_TRUE(eventually([&] { return has("run") && handled(SIGTERM); }));
        ::raise(SIGTERM);
        ASSERT_TRUE(eventually([&] { return has("stop"); }));
        ::raise(SIGTERM);
        ASSERT_TRUE(eventually([&] { return has("exit 1"); }));
        agent.join();
    }

    fs::path dir;
    AgentHooks hooks;
    Config config;
    Events events;
    RootLog logs;
    RunMode run_mode = RunMode::ReturnAtOnce;
    FsMode fs_mode = FsMode::Ok;
    rs::AliasOutcome alias_outcome = rs::AliasOutcome::added;
    bool ca_installs = true;
    bool report_ports = true;
    bool fail_https_dnat = false;
    bool fail_http_dnat = false;
    bool hang_stop = false;
    // Atomic because the backend's stop reads it on an io thread while the exit hook sets it on
    // another.
    std::atomic<bool> stop_released{false};
    int dumpable_at_ca = -1;
    // The ports the fake server reports: 40080 for HTTP and 40443 for HTTPS. They appear as the
    // targets in the dnat events.
    rs::BoundPorts bound{std::uint16_t{40080}, std::uint16_t{40443}};
    backend::BackendOptions options;
};

using Seq = std::vector<std::string>;

// The sequence without the events of tasks that end concurrently with the
// shutdown (the rejection server).
Seq ordered(Events& ev) {
    // "server ended" is dropped because when it lands relative to the teardown events is not
    // fixed.
    Seq out;
    for (auto& e : ev.get())
        if (e != "server ended") out.push_back(e);
    return out;
}

// In the expected order, install is alias, CA, server, DNAT 80, DNAT 443, then run. After stop,
// the DNAT rules go first (80 before 443), then the CA, then the alias.
TEST_F(Start, CleanRunBringsUpAndTakesDownInOrder) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(ordered(events),
              (Seq{"create", "alias 127.127.127.127", "generate ca", "install ca", "server 'Not for agents.' ca=yes",
                   "dnat 127.127.127.127:80->40080", "dnat 127.127.127.127:443->40443", "run", "stop",
                   "remove dnat 80->40080", "remove dnat 443->40443", "uninstall ca",
                   "remove alias 127.127.127.127"}));
    EXPECT_TRUE(logs.has("info Starting Korvane Agent"));
    EXPECT_TRUE(logs.has("info Mode: local, Interface: all, Default policy: allow"));
    EXPECT_TRUE(logs.has("info Loaded 1 local rules"));
    EXPECT_TRUE(logs.has("debug   Rule 'no-example': deny *.example.org (priority 0)"));
    EXPECT_TRUE(logs.has("info Using nfqueue backend on interface 'eth9', fallback policy: allow"));
    EXPECT_TRUE(logs.has("info DNS blocking enabled: redirect_ip=127.127.127.127, http=80->40080, https=443->40443"));
    // The pidfile is written under the run path at start and is gone once run returns.
    EXPECT_TRUE(logs.has("info korvane-agent: wrote pidfile to " + (dir / "run/korvane-agent.pid").string()));
    EXPECT_TRUE(logs.has("info Agent stopped. Stats: 7 packets processed, 5 allowed, 2 dropped"));
    EXPECT_FALSE(fs::exists(dir / "run/korvane-agent.pid"));
    // The backend options carry the redirect address and the fallback policy.
    ASSERT_TRUE(options.dns_redirect);
    EXPECT_EQ(options.dns_redirect->to_string(), "127.127.127.127");
    EXPECT_EQ(options.fallback_policy, Policy::Allow);
}

TEST_F(Start, ProcessIsNotDumpableBeforeTheCaKeyExists) {
    // Setting the flag to 1 first means a 0 seen at CA generation proves the agent cleared it. It
    // is expected to stay 0 after the run.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    auto r = run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(dumpable_at_ca, 0);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST_F(Start, LeftoversOfAnEarlierRunGoBeforeAnythingIsInstalled) {
    // Leftover removal must come before every other event and happen only once.
    hooks.remove_leftovers = [this] { events.add("remove leftovers"); };
    auto r = run();
    ASSERT_TRUE(r) << r.error().report();
    auto seq = ordered(events);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.front(), "remove leftovers");
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "remove leftovers"), 1);

    // Never while another agent runs: what is installed may be its own.
    events.list.clear();
    // A fake live agent as pid 4242: its exe is a korvane-agent path, and its cmdline is
    // "korvane-agent" then "start", 20 bytes with the NULs (13+1+5+1). The run must fail without
    // recording any event, not even leftover removal.
    fs::create_directories(dir / "proc/4242");
    fs::create_symlink("/usr/local/bin/korvane-agent", dir / "proc/4242/exe");
    std::ofstream(dir / "proc/4242/cmdline", std::ios::binary) << std::string("korvane-agent\0start\0", 20);
    std::ofstream(dir / "run/korvane-agent.pid") << "4242\n";
    ASSERT_FALSE(run());
    EXPECT_TRUE(events.get().empty());
}

// A second SIGTERM while the shutdown hangs removes what the run installed,
// the classifier included, and ends the process.
TEST_F(Start, SecondSignalDuringAHangingShutdownTearsDownEverything) {
    // The queue number is recorded so the test can see that queue_num 77 reaches the steering
    // removal.
    hooks.remove_steering = [this](const std::vector<std::string>&, std::uint16_t queue) {
        events.add("steering " + std::to_string(queue));
    };
    hooks.remove_classifier = [this] { events.add("classifier"); };
    config.agent.queue_num = 77;
    run_to_last_resort();

    // The slice runs from the first steering removal to "exit 1" inclusive. Steering and
    // classifier come before the DNS layers.
    auto all = events.get();
    auto first = std::find(all.begin(), all.end(), "steering 77");
    ASSERT_NE(first, all.end());
    EXPECT_EQ(Seq(first, std::find(all.begin(), all.end(), "exit 1") + 1),
              (Seq{"steering 77", "classifier", "remove dnat 80->40080", "remove dnat 443->40443", "uninstall ca",
                   "remove alias 127.127.127.127", "exit 1"}));
    EXPECT_TRUE(logs.has_prefix("warning Second shutdown signal received during shutdown"));
}

// Whatever subset of DNS blocking's steps took effect, each teardown (after a
// clean run, after a failed run, and the last resort of a second signal)
// removes exactly that subset, once, in the fixed order.
TEST_F(Start, EveryTeardownRemovesExactlyWhatWasInstalledOnce) {
    // The loop covers all 16 subsets of the four DNS steps: bit 0 alias, bit 1 CA, bit 2 HTTP
    // DNAT, bit 3 HTTPS DNAT. For example, installed = 5 means alias and HTTP, so the expectation
    // is "remove dnat 80->40080" then "remove alias". Each subset runs under three teardowns, 48
    // runs in all.
    enum class Teardown { Orderly, FailedRun, LastResort };
    const Config base = config;
    for (unsigned installed = 0; installed < 16; ++installed) {
        const bool alias = installed & 1, ca = installed & 2, http = installed & 4, https = installed & 8;
        Seq expected;
        if (http) expected.push_back("remove dnat 80->40080");
        if (https) expected.push_back("remove dnat 443->40443");
        if (ca) expected.push_back("uninstall ca");
        if (alias) expected.push_back("remove alias 127.127.127.127");
        for (auto teardown : {Teardown::Orderly, Teardown::FailedRun, Teardown::LastResort}) {
            SCOPED_TRACE("installed " + std::to_string(installed) + ", teardown " +
                         std::to_string(static_cast<int>(teardown)));
            events.list.clear();
            config = base;
            hooks.handle_signals = false;
            hang_stop = false;
            // A step counts as not installed through already_present for the alias, a false
            // install for the CA, and a refused dnat for each port.
            alias_outcome = alias ? rs::AliasOutcome::added : rs::AliasOutcome::already_present;
            ca_installs = ca;
            fail_http_dnat = !http;
            fail_https_dnat = !https;
            switch (teardown) {
            case Teardown::Orderly: run_mode = RunMode::ReturnAtOnce; (void)run(); break;
            case Teardown::FailedRun: run_mode = RunMode::Fail; (void)run(); break;
            case Teardown::LastResort: run_to_last_resort(); break;
            }
            // An ASSERT failing inside run_to_last_resort only returns from that helper, so the
            // loop is stopped here.
            if (HasFatalFailure()) return;
            // The last resort removes before it ends the process; nothing is
            // removed twice.
            Seq removed, after_exit;
            // Removal events before "exit 1" go into removed and any after it into after_exit.
            // after_exit must be empty, so nothing is removed twice.
            Seq* into = &removed;
            for (const auto& e : events.get()) {
                if (e == "exit 1") into = &after_exit;
                if (e.rfind("remove ", 0) == 0 || e == "uninstall ca") into->push_back(e);
            }
            EXPECT_EQ(removed, expected);
            EXPECT_EQ(after_exit, Seq{});
        }
    }
}

TEST_F(Start, FailedRunRemovesInFailureOrderWithoutStopOrStatistics) {
    // With the backend failing, teardown keeps the clean-run order but has no "stop" event and no
    // statistics line.
    run_mode = RunMode::Fail;
    config.agent.fs_lsm.enabled = true;
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to initialize backend: queue gone");
    Seq seq = ordered(events);
    // The file-access task runs on its own; only its collection point is fixed.
    std::erase_if(seq, [](const std::string& e) { return e == "fs start" || e == "fs stop"; });
    EXPECT_EQ(seq, (Seq{"create", "alias 127.127.127.127", "generate ca", "install ca",
                        "server 'Not for agents.' ca=yes", "dnat 127.127.127.127:80->40080",
                        "dnat 127.127.127.127:443->40443", "run", "remove dnat 80->40080", "remove dnat 443->40443",
                        "uninstall ca", "remove alias 127.127.127.127"}));
    auto all = events.get();
    EXPECT_NE(std::find(all.begin(), all.end(), "fs stop"), all.end()) << "the file-access task was collected";
    EXPECT_TRUE(logs.has("error Backend error: Failed to initialize backend: queue gone"));
    EXPECT_FALSE(logs.has_prefix("info Agent stopped."));
    EXPECT_FALSE(fs::exists(dir / "run/korvane-agent.pid"));
}

TEST_F(Start, BackendCreationFailureInstallsNothing) {
    // A failure to create the backend gives an error with the backend's reason as its only cause.
    // No DNS step is tried and no pidfile is left.
    hooks.create_backend = [](std::string_view name, std::string, std::uint16_t,
                              std::shared_ptr<backend::DecisionClient>, backend::BackendOptions) {
        return backend::CreateResult(
            Unexpected(backend::BackendError::not_available("Unknown backend: " + std::string(name))));
    };
    config.agent.backend = "Bogus";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create filtering backend");
    EXPECT_EQ(r.error().causes(), (Seq{"Backend not available: Unknown backend: Bogus"}));
    EXPECT_TRUE(events.get().empty());
    EXPECT_FALSE(fs::exists(dir / "run/korvane-agent.pid"));
}

TEST_F(Start, RefusesWhilePidfileNamesARunningAgent) {
    fs::create_directories(dir / "proc/4242");
    fs::create_symlink("/usr/local/bin/korvane-agent", dir / "proc/4242/exe");
    // This cmdline carries options before "start": 30 bytes with NULs (13+1+2+1+6+1+5+1). It still
    // counts as a running agent, and its pidfile is left holding 4242.
    std::ofstream(dir / "proc/4242/cmdline", std::ios::binary) << std::string("korvane-agent\0-c\0x.toml\0start\0", 30);
    std::ofstream(dir / "run/korvane-agent.pid") << "4242\n";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Another korvane-agent is already running (pid 4242, pidfile " +
                  (dir / "run/korvane-agent.pid").string() + ")");
    EXPECT_TRUE(events.get().empty());
    std::ifstream in(dir / "run/korvane-agent.pid");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "4242");
}

TEST_F(Start, StalePidfileIsReplacedAndRemoved) {
    fs::create_directories(dir / "proc/4242");
    // The process exists and has "start" in its cmdline, but its exe is not korvane-agent, so the
    // pidfile counts as stale.
    fs::create_symlink("/usr/bin/bash", dir / "proc/4242/exe");  // pid reused by another program
    std::ofstream(dir / "proc/4242/cmdline", std::ios::binary) << std::string("bash\0start\0", 11);
    std::ofstream(dir / "run/korvane-agent.pid") << "4242\n";
    auto r = run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(fs::exists(dir / "run/korvane-agent.pid"));
}

TEST_F(Start, UnwritablePidfileIsNeitherFatalNorRemoved) {
    // The run directory does not exist, so writing the pidfile fails. This is logged at debug and
    // the run still succeeds.
    hooks.paths.run = dir / "missing-run";
    auto r = run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(logs.has_prefix("debug korvane-agent: cannot write pidfile to " +
                                (dir / "missing-run/korvane-agent.pid").string() + ": "));
}

// Each row sets the file-access outcome, how the backend runs, the expected result and error, an
// expected log line, and whether the clean-stop line appears. Every row expects the statistics
// line, so the network backend always stops through stop().
TEST_F(Start, FileAccessOutcomes) {
    struct Case {
        FsMode mode;
        RunMode run;
        bool ok;
        std::string error;
        std::string line;  // expected log line ("" none)
        bool clean_line;
    };
    const Case cases[] = {
        {FsMode::Ok, RunMode::ReturnAtOnce, true, "", "", true},
        // Network filtering goes on; the watch is left alone, so the backend
        // runs until something else ends it (here: it returns by itself).
        {FsMode::Environment, RunMode::ReturnAtOnce, true, "",
         "error fs_lsm: to suppress this error, set [agent.fs_lsm] enabled = false in your config; to actually run "
         "fs_lsm, fix the kernel/cmdline issue described above and restart the agent.",
         false},
        // Any other failure stops the whole agent: the backend waits for the watch.
        {FsMode::Init, RunMode::WaitForShutdown, false,
         "fs_lsm backend error: Failed to initialize backend: target is the agent itself",
         "error fs_lsm backend error: Failed to initialize backend: target is the agent itself", false},
        {FsMode::Throw, RunMode::ReturnAtOnce, false, "fs_lsm task panicked or was cancelled: fs task blew up",
         "error fs_lsm task panicked or was cancelled: fs task blew up", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        events.list.clear();
        // Each case gets its own capture, so lines from earlier cases cannot satisfy this case's
        // checks.
        RootLog local;
        fs_mode = c.mode;
        run_mode = c.run;
        config.agent.fs_lsm.enabled = true;
        auto r = run();
        EXPECT_EQ(static_cast<bool>(r), c.ok);
        if (!r) EXPECT_EQ(r.error().message(), c.error);
        if (!c.line.empty()) EXPECT_TRUE(local.has(c.line));
        EXPECT_EQ(local.has("info fs_lsm backend stopped cleanly"), c.clean_line);
        EXPECT_TRUE(local.has("info Agent stopped. Stats: 7 packets processed, 5 allowed, 2 dropped"));
        auto ev = events.get();
        // "fs stop" is required in every mode except Throw.
        if (c.mode != FsMode::Throw) {
            EXPECT_NE(std::find(ev.begin(), ev.end(), "fs stop"), ev.end());
        }
    }
}

// Each case cuts DNS blocking off at a later step, and the expected events show what was tried and
// what was undone. An already-present alias is kept, with no removal. An absent HTTPS port skips
// the 443 DNAT, logged as https=none. A refused 443 DNAT is attempted but not removed, while the
// log still names 443.
TEST_F(Start, DnsBlockingDegradesStepByStep) {
    struct Case {
        const char* name;
        std::function<void(Start&)> setup;
        Seq expected;
        std::string line;
    };
    const Case cases[] = {
        {"invalid redirect address",
         [](Start& t) { t.config.agent.dns_blocking.redirect_ip = "127.0.0.256"; },
         {"create", "run", "stop"},
         "warning Invalid dns_blocking.redirect_ip '127.0.0.256': invalid IPv4 address syntax, DNS blocking disabled"},
        {"disabled", [](Start& t) { t.config.agent.dns_blocking.enabled = false; }, {"create", "run", "stop"}, ""},
        {"alias refused",
         [](Start& t) { t.alias_outcome = rs::AliasOutcome::failed; },
         {"create", "alias 127.127.127.127", "run", "stop"},
         "warning Failed to set up loopback alias, DNS blocking may not work"},
        {"alias already there is kept",
         [](Start& t) {
             t.alias_outcome = rs::AliasOutcome::already_present;
             t.report_ports = false;
         },
         {"create", "alias 127.127.127.127", "generate ca", "install ca", "server 'Not for agents.' ca=yes", "run",
          "stop", "uninstall ca"},
         "warning Rejection server failed to report bound ports"},
        {"CA not installed",
         [](Start& t) {
             t.ca_installs = false;
             t.bound = rs::BoundPorts{std::uint16_t{40080}, std::nullopt};
         },
         {"create", "alias 127.127.127.127", "generate ca", "install ca", "server 'Not for agents.' ca=yes",
          "dnat 127.127.127.127:80->40080", "run", "stop", "remove dnat 80->40080", "remove alias 127.127.127.127"},
         "info DNS blocking enabled: redirect_ip=127.127.127.127, http=80->40080, https=none"},
        {"HTTPS redirect refused",
         [](Start& t) { t.fail_https_dnat = true; },
         {"create", "alias 127.127.127.127", "generate ca", "install ca", "server 'Not for agents.' ca=yes",
          "dnat 127.127.127.127:80->40080", "dnat 127.127.127.127:443->40443", "run", "stop", "remove dnat 80->40080",
          "uninstall ca", "remove alias 127.127.127.127"},
         "info DNS blocking enabled: redirect_ip=127.127.127.127, http=80->40080, https=443->40443"},
    };
    const Config base = config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.list.clear();
        // Every toggle a case may change is reset here, so the cases do not depend on their order.
        config = base;
        alias_outcome = rs::AliasOutcome::added;
        ca_installs = true;
        report_ports = true;
        fail_https_dnat = false;
        bound = rs::BoundPorts{std::uint16_t{40080}, std::uint16_t{40443}};
        RootLog local;
        c.setup(*this);
        auto r = run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(ordered(events), c.expected);
        if (!c.line.empty()) EXPECT_TRUE(local.has(c.line));
        // The three-event cases are exactly those with DNS blocking off, and there the backend
        // receives no redirect address.
        if (c.expected.size() == 3) EXPECT_FALSE(options.dns_redirect);
    }
}

TEST(KernelRelease, ParsesMajorAndMinor) {
    struct Case {
        const char* text;
        std::uint32_t major, minor;
    };
    // Leading text is skipped, a missing minor reads as 0 and text with no digits as 0.0. A major
    // too large for uint32 gives 0 while its minor, 3, is still read.
    const Case cases[] = {{"6.1.0-18-amd64", 6, 1}, {"5.4.0-150-generic", 5, 4}, {"4", 4, 0},
                          {"Linux 5.10", 5, 10},     {"abc", 0, 0},             {"99999999999.3", 0, 3},
                          {"", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto [ma, mi] = parse_kernel_release(c.text);
        EXPECT_EQ(ma, c.major);
        EXPECT_EQ(mi, c.minor);
    }
}

// The surrounding spaces are trimmed, and 4.19 is below the 5.10 floor in the warning. Unparsable
// text logs the path with the content, and a missing file logs the read failure.
TEST(HostChecks, ReportOldUnparsableAndMissingReleases) {
    const test::TempHost host;
    const HostPaths& paths = host.paths();
    {
        RootLog logs;
        host.write("proc/sys/kernel/osrelease", " 4.19.0-27 \n");
        check_kernel_and_raise_memlock(paths);
        EXPECT_TRUE(logs.has_prefix(
            "warning Detected Linux kernel 4.19 (4.19.0-27). Korvane Agent's documented floor is kernel 5.10."));
        // Whether RLIMIT_MEMLOCK can be raised depends on the process's privileges, so either
        // debug line is accepted.
        EXPECT_TRUE(logs.has_prefix("debug RLIMIT_MEMLOCK raised") || logs.has_prefix("debug Could not raise"));
    }
    {
        RootLog logs;
        host.write("proc/sys/kernel/osrelease", "custom\n");
        check_kernel_and_raise_memlock(paths);
        EXPECT_TRUE(logs.has("debug Could not parse kernel version from /proc/sys/kernel/osrelease: custom"));
    }
    {
        RootLog logs;
        fs::remove(paths.proc_file("sys/kernel/osrelease"));
        check_kernel_and_raise_memlock(paths);
        EXPECT_TRUE(logs.has_prefix("debug Could not read /proc/sys/kernel/osrelease: "));
    }
}

TEST(DnsRedirectCheck, FollowsRulesThenDefaultPolicy) {
    auto rule = [](std::string pattern, Policy action, std::optional<std::uint16_t> port = std::nullopt,
                   std::string protocol = "any", std::string access = "network") {
        Rule r;
        r.name = pattern;
        r.destination_pattern = std::move(pattern);
        r.action = action;
        r.port = port;
        r.protocol = std::move(protocol);
        r.access_type = std::move(access);
        return r;
    };
    RuleCache cache;
    cache.default_policy = Policy::Allow;
    // The UDP port 53 rule and the file rule do not count for the redirect check. That makes
    // "*.blocked.test" deny the first rule that applies, and the later allow for ok.blocked.test
    // is never reached.
    cache.rules = {rule("*", Policy::Allow, std::uint16_t{53}, "UDP"), rule("/etc/*", Policy::Deny, {}, "any", "file"),
                   rule("*.blocked.test", Policy::Deny), rule("ok.blocked.test", Policy::Allow)};
    // A null cache never denies.
    EXPECT_FALSE(korvane::dns_redirect_denied(nullptr, "anything.test"));
    EXPECT_TRUE(korvane::dns_redirect_denied(&cache, "x.blocked.test"));
    EXPECT_TRUE(korvane::dns_redirect_denied(&cache, "ok.blocked.test")) << "the higher rule decides first";
    EXPECT_FALSE(korvane::dns_redirect_denied(&cache, "example.org"));
    cache.default_policy = Policy::Deny;
    // With default Deny, example.org is denied, so the "*" allow for UDP port 53 did not count.
    EXPECT_TRUE(korvane::dns_redirect_denied(&cache, "example.org")) << "the DNS allow-all rule is skipped";
}

}  // namespace

namespace {

// Real process signals, delivered to this test process only.
TEST(Signals, HupReloadsTermStopsSecondTermRunsLastResort) {
    asio::io_context io;
    auto shutdown = std::make_shared<ShutdownWatch>();
    auto reload = std::make_shared<ReloadNotify>();
    std::atomic<int> last_resort{0};
    RootLog logs;
    // The work guard keeps io.run from returning while handle_signals waits for signals.
    auto work = asio::make_work_guard(io);
    // The last-resort callback only counts its calls, so the test can see it run exactly once.
    auto done = asio::co_spawn(io, handle_signals(shutdown, reload, [&] { ++last_resort; }), asio::use_future);
    std::thread runner([&] { io.run(); });
    auto eventually = [](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    // Raise only once the task has taken the three signals over.
    auto handled = [](int sig) {
        struct sigaction current{};
        ::sigaction(sig, nullptr, &current);
        return current.sa_handler != SIG_DFL;
    };
    // All three signals must be taken over before raising, or the default action would end the
    // test process.
    ASSERT_TRUE(eventually([&] { return handled(SIGHUP) && handled(SIGINT) && handled(SIGTERM); }));

    ::raise(SIGHUP);
    // SIGHUP logs the reload and leaves shutdown untriggered.
    ASSERT_TRUE(eventually([&] {
        return logs.has("info SIGHUP received — triggering fs_lsm rule reload (network backend rules unchanged)");
    }));
    EXPECT_FALSE(shutdown->is_triggered());

    ::raise(SIGTERM);
    // The first SIGTERM triggers shutdown but not the last resort.
    ASSERT_TRUE(eventually([&] { return shutdown->is_triggered(); }));
    EXPECT_TRUE(logs.has("info Received shutdown signal"));
    EXPECT_EQ(last_resort.load(), 0);

    ::raise(SIGTERM);
    // The second SIGTERM runs the last resort once and ends the handle_signals task.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(last_resort.load(), 1);

    // The pending reload from the SIGHUP is kept for the next wait.
    auto reloaded = asio::co_spawn(io, reload->notified(), asio::use_future);
    // Completes although it was started after the SIGHUP, because the notification was stored
    // until someone waited.
    EXPECT_EQ(reloaded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    io.stop();
    runner.join();
}

}  // namespace

namespace {

// The wait is the larger of the given timeout and 10 s: 5 gives 10, 10 gives 10, 45 gives 45.
TEST(FirstRules, WaitIsTheLargerOfTimeoutAndTenSeconds) {
    EXPECT_EQ(first_rules_wait(5), std::chrono::seconds(10));
    EXPECT_EQ(first_rules_wait(10), std::chrono::seconds(10));
    EXPECT_EQ(first_rules_wait(45), std::chrono::seconds(45));
}

TEST(FirstRules, WaitEndsWithStoredRulesOrTheLimit) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // Starts a wait_for_first_rules on the shared io_context and returns a future of its result.
    auto wait = [&](const std::shared_ptr<KorvaneClient>& c, std::chrono::milliseconds limit) {
        return asio::co_spawn(io, wait_for_first_rules(*c, limit), asio::use_future);
    };
    using clock = std::chrono::steady_clock;

    {
        SCOPED_TRACE("no rules: the limit");
        auto c = KorvaneClient::new_websocket_client("wss://127.0.0.1:1/ws", "k", 5);
        auto t0 = clock::now();
        // With no rule cache ever stored, the wait returns false, and not before the 300 ms limit.
        EXPECT_FALSE(wait(c, std::chrono::milliseconds(300)).get());
        EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(300));
    }
    {
        SCOPED_TRACE("rules already there: at once");
        auto c = KorvaneClient::new_websocket_client("wss://127.0.0.1:1/ws", "k", 5);
        c->store_rule_cache(RuleCache{});
        auto t0 = clock::now();
        // A cache stored before the wait begins makes it return true in under a second.
        EXPECT_TRUE(wait(c, std::chrono::seconds(10)).get());
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(1));
    }
    {
        // Storing a cache must end the wait within 2 s even when the wake-up is not sent. The wait
        // therefore has to notice the stored cache on its own.
        SCOPED_TRACE("rules stored while waiting, with or without the wake-up");
        for (bool notify : {true, false}) {
            auto c = KorvaneClient::new_websocket_client("wss://127.0.0.1:1/ws", "k", 5);
            auto fut = wait(c, std::chrono::seconds(10));
            // The 100 ms sleep lets the wait reach its pending state before the cache is stored.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto t0 = clock::now();
            c->store_rule_cache(RuleCache{});
            if (notify) c->rules_ready().notify_waiters();
            EXPECT_TRUE(fut.get());
            EXPECT_LT(clock::now() - t0, std::chrono::seconds(2));
        }
    }
    // Dropping the work guard lets io.run return once the finished waits leave no work.
    work.reset();
    runner.join();
}

}  // namespace
