/*
 * Runs the start command's signal loop. It registers SIGINT, SIGTERM and SIGHUP on one signal_set.
 * Each delivery either notifies the reload notifier, triggers the shared shutdown watch, or, for a
 * repeated shutdown signal, runs the last-resort callback.
 */
#include "main/signals.hpp"

#include <csignal>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace korvane {

boost::asio::awaitable<void> handle_signals(std::shared_ptr<ShutdownWatch> shutdown,
                                            std::shared_ptr<ReloadNotify> reload, LastResort last_resort) {
    auto log = log::root();
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        boost::system::error_code ec;
        signals.add(sig, ec);
        // A failed registration is logged, and the loop still runs for the signals that were
        // added.
        if (ec) log->error("Could not register signal {}: {}", sig, ec.message());
    }
    bool stopping = false;
    for (;;) {
        boost::system::error_code ec;
        int sig = co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Any wait error, such as cancellation of the signal_set, ends the task quietly.
        if (ec) co_return;
        if (sig == SIGHUP) {
            // SIGHUP is ignored once shutdown has begun, because the notifier has already been
            // released.
            if (stopping) continue;
            log->info("SIGHUP received — triggering fs_lsm rule reload (network backend rules unchanged)");
            reload->notify();
            continue;
        }
        if (!stopping) {
            stopping = true;
            log->info("Received shutdown signal");
            shutdown->trigger();
            // The watch and the notifier are no longer needed here.
            shutdown.reset();
            reload.reset();
            continue;
        }
        log->warn("Second shutdown signal received during shutdown — removing what the agent installed and exiting");
        // An empty callback, or one that returns, simply ends this task.
        if (last_resort) last_resort();
        co_return;
    }
}

}  // namespace korvane
