/*
 * Implements StopSignal's wait and TaskHandle's join and abort, so the backend can stop a child
 * task and await its completion.
 */
#include "backend/fs_lsm/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace korvane::fs_lsm {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> StopSignal::wait() const {
    // Returns immediately when shutdown or abort is already triggered; otherwise the task waits
    // for whichever fires first.
    if (stopped()) co_return;
    co_await (shutdown->wait() || abort->wait());
}

asio::awaitable<void> TaskHandle::join() const {
    if (done_) co_await done_->wait();
}

asio::awaitable<void> abort_and_join(TaskHandle& h) {
    // Empties the caller's handle first, so a second call finds an invalid handle and returns.
    TaskHandle taken = std::exchange(h, TaskHandle{});
    if (!taken.valid()) co_return;
    taken.abort();
    co_await taken.join();
}

}  // namespace korvane::fs_lsm
