#include "util/shutdown.hpp"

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
        waiters.swap(waiters_);
        bool delivered = false;
        for (auto& w : waiters)
            if (auto c = w.lock()) delivered = c->try_send(boost::system::error_code{}) || delivered;
        if (!delivered) permit_ = true;
    }
}

asio::awaitable<void> ReloadNotify::notified() {
    auto ex = co_await asio::this_coro::executor;
    auto chan = make_waiter<Chan>(ex);
    {
        std::lock_guard lk(mu_);
        if (permit_) {
            permit_ = false;
            co_return;
        }
        std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
        waiters_.push_back(chan);
    }
    boost::system::error_code ec;
    co_await chan->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace korvane
