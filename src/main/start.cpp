/*
 * Starts and supervises the agent for the start command. run_agent_with follows a fixed order. It
 * makes the process non-dumpable, checks the kernel and raises memlock, runs the single-instance
 * check and removes leftovers, starts the client and fetches rules, creates the network backend,
 * writes the pidfile, and starts the signal task. It then adds the optional file-access task and
 * DNS blocking, and awaits the backend's run until the shared ShutdownWatch fires. It tears down
 * in a fixed order and folds in the file-access task's end, delivered over a one-slot channel.
 * Every host effect goes through AgentHooks, which system_agent_hooks fills with the real
 * implementations.
 */
#include "main/start.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/ebpf/egress_object.hpp"
#include "backend/ebpf/factory.hpp"
#include "backend/mod/client_adapter.hpp"
#include "backend/nfqueue/factory.hpp"
#include "backend/queue/steering_rules.hpp"
#include "main/client_setup.hpp"
#include "main/dispatch.hpp"
#include "main/pidfile.hpp"
#include "main/signals.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace rs = rejection_server;
using backend::BackendError;
using backend::BackendResult;

namespace {

// The file-access task's end: its result, or the text of an abnormal end.
// g++ 12 takes the empty optionals of the one the channel value-initialises
// and moves on cancellation for maybe uninitialised (GCC PR 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Carried from the file-access task's completion handler to the awaiting coroutine. abnormal is
// set only when the task ended with an exception.
struct FsTaskEnd {
    BackendResult result;
    std::optional<std::string> abnormal;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
using FsTaskChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FsTaskEnd)>;

// Only called with a non-null pointer. Exceptions not derived from std::exception give a fixed
// text.
std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// Takes the first two runs of digits and skips every other character: "5.15.0-91-generic" gives
// (5, 15), "6.1" gives (6, 1), and "abc" gives (0, 0).
std::pair<std::uint32_t, std::uint32_t> parse_kernel_release(std::string_view release) {
    std::uint32_t parts[2] = {0, 0};
    std::size_t found = 0;
    std::size_t i = 0;
    while (i < release.size() && found < 2) {
        if (release[i] < '0' || release[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < release.size() && release[j] >= '0' && release[j] <= '9') ++j;
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(release.data() + i, release.data() + j, v);
        (void)p;
        // A run too large for uint32, such as "99999999999", counts as 0.
        parts[found++] = ec == std::errc{} ? v : 0;
        i = j;
    }
    return {parts[0], parts[1]};
}

void check_kernel_and_raise_memlock(const HostPaths& paths) {
    auto log = log::root();
    auto text = paths.read_proc("sys/kernel/osrelease");
    if (!text) {
        log->debug("Could not read /proc/sys/kernel/osrelease: {}", errno_text(text.error()));
    } else {
        std::string release(trim_ascii_space(*text));
        auto [major, minor] = parse_kernel_release(release);
        // A major of 0, which covers "no digits at all", is treated as unparsable and only logged
        // at debug.
        if (major == 0) {
            log->debug("Could not parse kernel version from /proc/sys/kernel/osrelease: {}", release);
        } else if (major < 5 || (major == 5 && minor < 10)) {
            log->warn(
                "Detected Linux kernel {}.{} ({}). Korvane Agent's documented floor is kernel 5.10. 4.x kernels and "
                "Linux 5.0–5.9 are not supported and will likely fail at backend init (BPF map create EPERM, BPF LSM "
                "unavailable, perf event mmap rejection). See README for the supported distribution list.",
                major, minor, release);
        } else {
            log->debug("Linux kernel {}.{} detected ({})", major, minor, release);
        }
    }
    // Tried whatever the kernel version. A refusal is only logged, because the message notes that
    // it matters on kernels before 5.11.
    struct rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) == 0)
        log->debug("RLIMIT_MEMLOCK raised to infinity (or already there)");
    else
        log->debug(
            "Could not raise RLIMIT_MEMLOCK: {}. On kernels < 5.11 this may cause BPF map creation to fail; deploy "
            "under systemd with LimitMEMLOCK=infinity, or run with CAP_SYS_RESOURCE (Docker: --cap-add=SYS_RESOURCE "
            "--ulimit memlock=-1:-1).",
            errno_text(errno));
}

AgentHooks system_agent_hooks() {
    AgentHooks h;
    h.paths = HostPaths::system();
    h.create_backend = [](std::string_view name, std::string interface, std::uint16_t queue_num,
                          std::shared_ptr<backend::DecisionClient> client, backend::BackendOptions options) {
        // The factory table is built on the first call and reused afterwards.
        static const backend::BackendFactories factories{backend::new_nfqueue_backend, backend::new_ebpf_backend};
        return backend::create_backend(name, std::move(interface), queue_num, std::move(client), std::move(options),
                                       factories);
    };
    h.detect_interface = [] { return backend::detect_interface(); };
    h.fs_lsm = new_fs_lsm_service;
    h.dns = rs::system_dns_blocking_ops();
    // Removes both the nfqueue and the hybrid steering rules for the given cgroups and queue
    // number.
    h.remove_steering = [](const std::vector<std::string>& cgroups, std::uint16_t queue_num) {
        backend::remove_nfqueue_rules(cgroups, queue_num);
        backend::remove_hybrid_rules(cgroups, queue_num);
    };
    h.remove_classifier = [] { (void)backend::ebpf::remove_agent_classifiers(); };
    // Called only after the single-instance check, so it cannot strip classifiers or DNS state
    // from a live agent.
    h.remove_leftovers = [] {
        if (auto n = backend::ebpf::remove_agent_classifiers(); n > 0)
            log::root()->info("Removed {} egress classifier filter(s) left by an earlier run", n);
        rs::remove_dns_blocking_leftovers();
    };
    h.exit_process = [](int status) { cli::end_process(status); };
    return h;
}

asio::awaitable<Result<void>> run_agent(Config config, std::optional<std::filesystem::path> config_path) {
    co_return co_await run_agent_with(std::move(config), std::move(config_path), system_agent_hooks());
}

asio::awaitable<Result<void>> run_agent_with(Config config, std::optional<std::filesystem::path> config_path,
                                             AgentHooks hooks) {
    auto log = log::root();
    auto ex = co_await asio::this_coro::executor;

    log->info("Starting Korvane Agent");
    // The process will hold the API key and the key of a CA that every
    // program on the host trusts: no core dump, no ptrace by other users.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        log->warn("Could not make the process non-dumpable: {}", errno_text(errno));
    // Only warns or logs, and never stops the start, whatever the kernel version or memlock
    // outcome.
    check_kernel_and_raise_memlock(hooks.paths);

    // One agent at a time: a second one would share the first one's queue and
    // rules, and its shutdown would remove them from under it.
    if (auto running = check_no_running_agent(hooks.paths); !running) co_return fail(std::move(running).error());
    if (hooks.remove_leftovers) hooks.remove_leftovers();

    const std::string configured_interface_text =
        config.agent.interface.empty() ? std::string("all") : config.agent.interface;
    // The client must exist before the backend, whose decision client wraps it.
    auto client_result = co_await start_client(config, configured_interface_text);
    if (!client_result) co_return fail(std::move(client_result).error());
    std::shared_ptr<KorvaneClient> client = std::move(client_result).value();

    std::string redirect_error;
    // redirect_error receives the reason when the configured redirect address is invalid, and the
    // warning below reports it. bring_up later runs only when options carry a redirect address.
    backend::BackendOptions options = backend::backend_options_from_config(config, &redirect_error);
    // Read now, because options is moved into create_backend below.
    const Policy fallback_policy = options.fallback_policy;

    co_await fetch_rules_after_start(config, *client);

    if (!redirect_error.empty())
        log->warn("Invalid dns_blocking.redirect_ip '{}': {}, DNS blocking disabled",
                  config.agent.dns_blocking.redirect_ip, "invalid IPv4 address syntax");
    const std::optional<rs::Ipv4> redirect_ip = options.dns_redirect;

    // The file-access backend gets the client only when fs_lsm is enabled.
    std::shared_ptr<KorvaneClient> fs_client = config.agent.fs_lsm.enabled ? client : nullptr;

    auto created = hooks.create_backend(config.agent.backend, config.agent.interface, config.agent.queue_num,
                                        backend::make_decision_client(client), std::move(options));
    if (!created)
        co_return fail(Error(created.error().message()).context("Failed to create filtering backend"));
    backend::BackendPtr backend = std::move(created).value();

    std::string interface_text = config.agent.interface;
    // An empty interface is resolved only for the log line below, falling back to "all".
    if (interface_text.empty()) interface_text = hooks.detect_interface().value_or("all");
    log->info("Using {} backend on interface '{}', fallback policy: {}", backend->name(), interface_text,
              fmt_policy(fallback_policy));

    auto shutdown = std::make_shared<ShutdownWatch>();
    auto reload = std::make_shared<ReloadNotify>();
    // What DNS blocking installs, read by the orderly shutdown below and by
    // the last-resort clean-up alike.
    auto dns = std::make_shared<rs::DnsBlocking>(hooks.dns);

    // Set only after a successful write, so exit never deletes a file this run did not write. A
    // failed write does not stop the start.
    std::optional<std::filesystem::path> pidfile;  // written by this run
    const std::filesystem::path pid_path = pidfile_path(hooks.paths);
    if (auto w = write_pidfile(pid_path); w) {
        log->info("korvane-agent: wrote pidfile to {}", pid_path.string());
        pidfile = pid_path;
    } else {
        log->debug(
            "korvane-agent: cannot write pidfile to {}: {} (continuing — SIGHUP-driven reload still works via `kill "
            "-HUP $(pidof korvane-agent)`)",
            pid_path.string(), w.error().message());
    }

    if (hooks.handle_signals) {
        // Captures copies of the hooks and the shared DNS state instead of referring to this
        // coroutine's frame, so it can run while the orderly shutdown is stuck. It ends with
        // status 1.
        LastResort last_resort = [dns, pidfile, remove_steering = hooks.remove_steering,
                                  remove_classifier = hooks.remove_classifier, exit_process = hooks.exit_process,
                                  cgroups = config.agent.targeting.target_cgroups,
                                  queue_num = config.agent.queue_num] {
            if (remove_steering) remove_steering(cgroups, queue_num);
            if (remove_classifier) remove_classifier();
            dns->tear_down();
            if (pidfile) remove_pidfile(*pidfile);
            if (exit_process) exit_process(1);
        };
        asio::co_spawn(ex, handle_signals(shutdown, reload, std::move(last_resort)), asio::detached);
        log->info("Signals: SIGTERM/SIGINT for clean shutdown, SIGHUP to reload fs_lsm rules");
    }

    std::shared_ptr<FsTaskChannel> fs_task;
    if (config.agent.fs_lsm.enabled) {
        auto service = hooks.fs_lsm(config.agent.fs_lsm, config.agent.targeting, config_path, fs_client, reload);
        // With a single slot, the one send from the completion handler succeeds at once, and the
        // value waits there until it is received below.
        fs_task = std::make_shared<FsTaskChannel>(ex, 1);
        asio::co_spawn(ex, run_fs_lsm_task(std::move(service), shutdown),
                       [fs_task](std::exception_ptr e, BackendResult r) {
                           FsTaskEnd end{std::move(r), std::nullopt};
                           if (e) end.abnormal = describe_exception(e);
                           // try_send is used because a completion handler cannot suspend.
                           fs_task->try_send(boost::system::error_code{}, std::move(end));
                       });
    }

    // Awaited before the network backend runs, with the same shutdown watch.
    if (redirect_ip) co_await dns->bring_up(*redirect_ip, config.rejection_message, shutdown);

    // Returns once shutdown is triggered (by a signal or by a file-access failure) or when the
    // backend fails.
    BackendResult run_result = co_await backend->run(shutdown);

    // Shutdown: every removal is attempted whatever happened before it.
    shutdown->trigger();
    std::optional<Error> recorded;
    // On a backend error, DNS is torn down and the file-access task is waited for, but its outcome
    // is dropped and backend->stop is skipped.
    if (!run_result) {
        log->error("Backend error: {}", run_result.error().message());
        dns->tear_down();
        // The trigger above is what lets the file-access task return, so this wait ends.
        if (fs_task) (void)co_await fs_task->async_receive(asio::use_awaitable);
        if (pidfile) remove_pidfile(*pidfile);
        // The backend object removes its rules when released.
        co_return fail(run_result.error().to_error());
    }

    (void)co_await backend->stop();
    // An exception or an ordinary file-access failure is recorded as an error. An environment
    // mismatch was already logged by the task and is not treated as a failure here.
    if (fs_task) {
        FsTaskEnd end = co_await fs_task->async_receive(asio::use_awaitable);
        if (end.abnormal) {
            log->error("fs_lsm task panicked or was cancelled: {}", *end.abnormal);
            recorded = Error(fmt::format("fs_lsm task panicked or was cancelled: {}", *end.abnormal));
        } else if (end.result) {
            log->info("fs_lsm backend stopped cleanly");
        } else if (end.result.error().kind() != BackendError::Kind::EnvironmentIncompatible) {
            log->error("fs_lsm backend error: {}", end.result.error().message());
            recorded = Error(fmt::format("fs_lsm backend error: {}", end.result.error().message()));
        }
    }
    dns->tear_down();
    if (pidfile) remove_pidfile(*pidfile);
    // Read after stop, so the counters cover the whole run.
    auto stats = backend->stats();
    log->info("Agent stopped. Stats: {} packets processed, {} allowed, {} dropped", stats.packets_processed,
              stats.allowed, stats.dropped);
    // A file-access error fails the run even though the network backend stopped cleanly and
    // teardown finished.
    if (recorded) co_return fail(std::move(*recorded));
    co_return Result<void>{};
}

}  // namespace korvane
