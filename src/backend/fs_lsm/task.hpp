#pragma once
// Child tasks of the file-access backend: each runs on its own strand, ends
// by itself when the agent's shutdown watch turns true, and can be aborted
// and awaited by the backend's stop.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "util/shutdown.hpp"

namespace korvane::fs_lsm {

namespace asio = boost::asio;

// What a child task watches to know it must end: the agent's shutdown or the
// abort of its own handle.
struct StopSignal {
    std::shared_ptr<ShutdownWatch> shutdown;
    std::shared_ptr<ShutdownWatch> abort;

    bool stopped() const { return shutdown->is_triggered() || abort->is_triggered(); }
    asio::awaitable<void> wait() const;
    // Only shutdown (not the abort) counts as "exiting on shutdown" in logs.
    bool shutdown_seen() const { return shutdown->is_triggered(); }
};

class TaskHandle {
public:
    TaskHandle() = default;

    // body is called with the task's StopSignal and must return an awaitable<void>.
    template <class Body>
    static TaskHandle spawn(const asio::any_io_executor& ex, std::shared_ptr<ShutdownWatch> shutdown, Body&& body) {
        TaskHandle h;
        h.abort_ = std::make_shared<ShutdownWatch>();
        h.done_ = std::make_shared<ShutdownWatch>();
        StopSignal stop{std::move(shutdown), h.abort_};
        asio::co_spawn(asio::make_strand(ex), std::forward<Body>(body)(stop),
                       [done = h.done_](std::exception_ptr) { done->trigger(); });
        return h;
    }

    bool valid() const { return static_cast<bool>(done_); }
    bool finished() const { return done_ && done_->is_triggered(); }
    void abort() const {
        if (abort_) abort_->trigger();
    }
    // Completes once the task has ended (however it ended).
    asio::awaitable<void> join() const;

private:
    std::shared_ptr<ShutdownWatch> abort_;
    std::shared_ptr<ShutdownWatch> done_;
};

// Aborts the task and waits for its end; the handle is left empty.
asio::awaitable<void> abort_and_join(TaskHandle& h);

}  // namespace korvane::fs_lsm
