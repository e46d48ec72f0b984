/*
 * Wakes every task that is waiting at the moment of the call by giving each waiter its own
 * one-slot channel. notified() and notified_within() enlist a channel and await its receive.
 * notify_waiters() takes the whole list under the mutex and sends once into each channel still
 * alive. The list holds weak pointers, so a waiter that has already returned is skipped.
 */
#include "korvane_client/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

void WakeNotify::notify_waiters() {
    std::vector<std::weak_ptr<Chan>> waiters;
    {
        std::lock_guard lk(mu_);
        // Taking the list out under the lock means a task that enlists during the sends joins a
        // fresh list and waits for the next call.
        waiters.swap(waiters_);
    }
    for (auto& w : waiters)
        if (auto c = w.lock()) c->try_send(boost::system::error_code{});
}

// The channel has room for one message, so a wake-up sent between enlisting
// and the start of the receive is not lost.
std::shared_ptr<WakeNotify::Chan> WakeNotify::enlist(const asio::any_io_executor& ex) {
    auto chan = std::make_shared<Chan>(ex, 1);
    std::lock_guard lk(mu_);
    // Pruning on each enlist stops the list from growing with waiters that gave up, such as
    // timed-out notified_within calls.
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(chan);
    return chan;
}

asio::awaitable<void> WakeNotify::notified() {
    auto chan = enlist(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await chan->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> WakeNotify::notified_within(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto chan = enlist(ex);
    asio::steady_timer timer(ex, limit);
    boost::system::error_code ec_chan, ec_timer;
    // The || operator cancels whichever operation loses. Index 0 means the receive completed
    // first; index 1 means the timer did.
    auto r = co_await (chan->async_receive(asio::redirect_error(asio::use_awaitable, ec_chan)) ||
                       timer.async_wait(asio::redirect_error(asio::use_awaitable, ec_timer)));
    co_return r.index() == 0;
}

}  // namespace korvane
