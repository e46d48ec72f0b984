/*
 * Runs the hidden test-fs-lsm command. It attaches the filesystem LSM backend over a local-only
 * client holding one deny rule and one /tmp/ allow rule, lets it run until a signal arrives or the
 * duration ends, then checks its counters. Targets are canonicalised and must be regular files;
 * when no targets, cgroups or argv patterns are given, a default target is used. Two ShutdownWatch
 * objects coordinate the helpers: shutdown, triggered by SIGTERM, SIGINT or the timer, ends the
 * backend's run, and timer_abort releases the timer once start returns. SIGHUP requests a backend
 * reload through a shared ReloadNotify.
 */
#include "main/fs_lsm_self_check.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "backend/fs_lsm/fs_lsm_backend.hpp"
#include "korvane_client/client.hpp"
#include "main/pidfile.hpp"
#include "main/start.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace korvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Joins the items with ", " inside brackets, each passed through fs_lsm::debug_quote; an empty
// list gives "[]".
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += fs_lsm::debug_quote(items[i]);
    }
    return out + "]";
}

std::string os_error_text(const std::error_code& ec) { return korvane::os_error_text(ec.value()); }

// Only directory and symlink are named; every other type prints as "other".
std::string file_type_text(std::filesystem::file_type t) {
    switch (t) {
        case std::filesystem::file_type::directory: return "directory";
        case std::filesystem::file_type::symlink: return "symlink";
        default: return "other";
    }
}

// Returns without triggering if either signal cannot be added or the wait fails. Otherwise the
// first SIGTERM or SIGINT is logged and triggers shutdown once.
asio::awaitable<void> wait_test_shutdown_signal(std::shared_ptr<ShutdownWatch> shutdown) {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) co_return;
    signals.add(SIGINT, ec);
    if (ec) co_return;
    int sig = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    log::root()->info(sig == SIGTERM ? "test_fs_lsm: SIGTERM received" : "test_fs_lsm: SIGINT received");
    shutdown->trigger();
}

// Races the abort watch against the timer. Only the timer finishing, index 1 of the resulting
// variant, triggers shutdown, so an abort after the backend has stopped ends quietly.
asio::awaitable<void> run_test_duration_timer(std::shared_ptr<ShutdownWatch> shutdown,
                                              std::shared_ptr<ShutdownWatch> abort, std::uint64_t duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // About a century stands in for a duration the clock cannot hold.
    constexpr std::uint64_t max_secs = 100ULL * 365 * 24 * 3600;
    timer.expires_after(std::chrono::seconds(std::min(duration, max_secs)));
    auto r = co_await (abort->wait() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) shutdown->trigger();
}

// Keeps listening until a wait fails; each SIGHUP notifies the ReloadNotify that the backend is
// given at construction.
asio::awaitable<void> handle_test_sighup(std::shared_ptr<ReloadNotify> reload) {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGHUP, ec);
    if (ec) {
        log::root()->warn("test_fs_lsm: SIGHUP handler install failed: {}", os_error_text(ec));
        co_return;
    }
    for (;;) {
        co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        log::root()->info("test_fs_lsm: SIGHUP received → triggering fs_lsm reload");
        reload->notify();
    }
}

}  // namespace

boost::asio::awaitable<Result<void>> run_fs_lsm_self_check(cli::TestFsLsm args) {
    auto log = log::root();
    auto ex = co_await asio::this_coro::executor;

    // The default target applies only when no targeting is given at all; a cgroup or argv pattern
    // on its own leaves the binary list empty.
    std::vector<std::filesystem::path> targets = args.target;
    if (args.target.empty() && args.target_cgroup.empty() && args.target_argv_pattern.empty())
        targets = {DEFAULT_TEST_TARGET};

    check_kernel_and_raise_memlock();

    std::vector<std::string> canonical;
    for (const auto& t : targets) {
        std::error_code ec;
        // canonical resolves symlinks and requires the path to exist, so a missing target fails
        // here with the OS error text.
        auto c = std::filesystem::canonical(t, ec);
        if (ec) co_return fail(Error(fmt::format("canonicalize --target {}", t.string()), {os_error_text(ec)}));
        struct stat st {};
        if (::stat(c.c_str(), &st) != 0)
            co_return fail(Error(fmt::format("stat --target {}", c.string()),
                                 {korvane::os_error_text(errno)}));
        // The type check runs on the resolved path. Directories are named in the message, and
        // other non-regular files show as "other".
        if (!S_ISREG(st.st_mode)) {
            auto type = S_ISDIR(st.st_mode) ? std::filesystem::file_type::directory
                        : S_ISLNK(st.st_mode) ? std::filesystem::file_type::symlink
                                              : std::filesystem::file_type::unknown;
            co_return fail(fmt::format("--target must be a regular file (got {}: file_type={})", c.string(),
                                       file_type_text(type)));
        }
        canonical.push_back(c.string());
    }

    // Invalid UTF-8 in the deny path is replaced rather than rejected, and this text becomes the
    // deny rule's pattern.
    std::string deny_text = utf8::lossy(args.deny.string());
    log->info("test_fs_lsm: targets={} target_cgroups={} target_argv_patterns={} deny={} duration={}s",
              list_text(canonical), list_text(args.target_cgroup), list_text(args.target_argv_pattern), deny_text,
              args.duration);

    LocalRule deny_rule;
    deny_rule.name = "test_fs_lsm deny";
    deny_rule.action = Policy::Deny;
    deny_rule.destination_pattern = deny_text;
    deny_rule.access_type = "file";
    LocalRule allow_rule;
    allow_rule.name = "test_fs_lsm allow /tmp/";
    allow_rule.action = Policy::Allow;
    allow_rule.destination_pattern = "/tmp/";
    allow_rule.access_type = "file";
    // With Allow as the default policy, the deny path is the only rule here whose action is Deny.
    auto client = KorvaneClient::new_local_only({deny_rule, allow_rule}, Policy::Allow, std::nullopt);

    FsLsmConfig fs_lsm;
    fs_lsm.enabled = true;
    fs_lsm.system_baseline = true;
    fs_lsm.stats_path = TEST_STATS_PATH;
    TargetingConfig targeting;
    targeting.target_binaries = canonical;
    targeting.target_cgroups = args.target_cgroup;
    targeting.target_argv_patterns = args.target_argv_pattern;

    auto reload = std::make_shared<ReloadNotify>();
    asio::co_spawn(ex, handle_test_sighup(reload), asio::detached);

    const auto pidfile = pidfile_path(HostPaths::system());
    bool pidfile_written = false;
    // A failed pidfile write does not stop the run; the flag limits removal at the end to a file
    // this run wrote.
    if (write_pidfile(pidfile)) {
        pidfile_written = true;
        log->info("test_fs_lsm: wrote pidfile to {}", pidfile.string());
    }

    auto backend = fs_lsm::new_fs_lsm_backend(std::move(fs_lsm), std::move(targeting), std::nullopt, client, reload);

    auto shutdown = std::make_shared<ShutdownWatch>();
    auto timer_abort = std::make_shared<ShutdownWatch>();
    asio::co_spawn(ex, wait_test_shutdown_signal(shutdown), asio::detached);
    asio::co_spawn(ex, run_test_duration_timer(shutdown, timer_abort, args.duration), asio::detached);

    // start is given the shutdown watch, and a failure returns its message at once. Triggering
    // timer_abort afterwards releases the timer coroutine, so it does not wait out the full
    // duration.
    auto started = co_await backend->start(shutdown);
    if (!started) co_return fail(started.error().message());
    timer_abort->trigger();
    auto c = backend->counters();
    (void)co_await backend->stop();

    log->info("test_fs_lsm: opens={} denies={} tail_dirty={} throttle_drops={} rule_reloads={} inode_refreshes={} "
              "active_trie={}",
              c.opens, c.denies, c.tail_dirty, c.throttle_drops, c.rule_reloads, c.inode_refreshes, c.active_trie);
    // Zero opens means the hook never fired during the run; this is checked before the tail
    // counter.
    if (c.opens == 0) co_return fail(fs_open_counter_error(args.duration));
    if (c.tail_dirty != 0)
        co_return fail(fmt::format(
            "fs_tail_dirty_counter is {} (expected 0) — the bpf_d_path tail-zero loop in fs_lsm.bpf is broken. See "
            "feedback_bpf_d_path_stale_tail.md for the failure mode.",
            c.tail_dirty));
    // Reached only when both counter checks have passed.
    if (pidfile_written) remove_pidfile(pidfile);
    log->info("test_fs_lsm: PASSED (opens={}, denies={}, tail_dirty=0)", c.opens, c.denies);
    co_return Result<void>{};
}

// The message carries the duration in seconds, so 30 reads "did not increment in 30s".
Error fs_open_counter_error(std::uint64_t duration) {
    return Error(fmt::format("fs_open_counter did not increment in {}s — lsm/file_open is not firing", duration));
}

}  // namespace korvane
