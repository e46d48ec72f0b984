#include "util/shutdown.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace {
// A per-waiter channel with room for one message: a send that happens before
// the waiter starts receiving is kept, so no wake-up is lost.
template <class Chan>
std::shared_ptr<Chan> make_waiter(const asio::any_io_executor& ex) {
    return std::make_shared<Chan>(ex, 1);
}
}  // namespace

void ShutdownWatch::trigger() {
    std::vector<std::weak_ptr<Chan>> waiters;
    {
        std::lock_guard lk(mu_);
        flag_.store(true, std::memory_order_release);
        waiters.swap(waiters_);
    }
    for (auto& w : waiters)
        if (auto c = w.lock()) c->try_send(boost::system::error_code{});
}

asio::awaitable<void> ShutdownWatch::wait() {
    auto ex = co_await asio::this_coro::executor;
    auto chan = make_waiter<Chan>(ex);
    {
        std::lock_guard lk(mu_);
        if (flag_.load(std::memory_order_acquire)) co_return;
        std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
        waiters_.push_back(chan);
    }
    boost::system::error_code ec;
    co_await chan->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

void ReloadNotify::notify() {
    std::vector<std::weak_ptr<Chan>> waiters;
    {
        std::lock_guard lk(mu_);
        permit_ = true;
        waiters.swap(waiters_);
    }
    for (auto& w : waiters)
        if (auto c = w.lock()) c->try_send(boost::system::error_code{});
}

bool ReloadNotify::take_pending() {
    std::lock_guard lk(mu_);
    return std::exchange(permit_, false);
}

asio::awaitable<bool> ReloadNotify::wait_stored() {
    auto ex = co_await asio::this_coro::executor;
    auto chan = make_waiter<Chan>(ex);
    bool stored = false;
    {
        std::lock_guard lk(mu_);
        stored = permit_;
        if (!stored) {
            std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
            waiters_.push_back(chan);
        }
    }
    if (stored) co_return true;
    boost::system::error_code ec;
    co_await chan->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> ReloadNotify::pending() { co_await wait_stored(); }

asio::awaitable<void> ReloadNotify::notified() {
    // Several waiters may wake for one stored wake-up; one of them takes it.
    for (;;) {
        // Kept out of the loop condition: g++ 12 looped for ever on that form.
        const bool woke = co_await wait_stored();
        if (!woke || take_pending()) co_return;
    }
}

}  // namespace korvane
