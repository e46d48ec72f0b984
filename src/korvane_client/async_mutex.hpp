#pragma once
// A mutex for coroutines: lock() suspends instead of blocking a thread, so it
// may be held across co_await (used to keep one message's queueing and
// flushing together on the WebSocket). Waiters are served in arrival order.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/system/system_error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::client {

class AsyncMutex {
    using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    boost::asio::awaitable<Guard> lock() {
        auto ex = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Chan> chan;
        {
            std::lock_guard lk(mu_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            chan = std::make_shared<Chan>(ex, 1);
            waiters_.push_back(chan);
        }
        boost::system::error_code ec;  // the holder hands the lock over with one message
        co_await chan->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) {
            // Cancelled: leave the queue, or pass the lock on if it was handed
            // over in the meantime.
            bool handed = true;
            {
                std::lock_guard lk(mu_);
                for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                    if (!it->owner_before(chan) && !chan.owner_before(*it)) {
                        waiters_.erase(it);
                        handed = false;
                        break;
                    }
                }
            }
            if (handed) unlock();
            throw boost::system::system_error(ec);
        }
        co_return Guard(this);
    }

private:
    void unlock() {
        std::lock_guard lk(mu_);
        while (!waiters_.empty()) {
            auto w = waiters_.front().lock();
            waiters_.pop_front();
            if (w && w->try_send(boost::system::error_code{})) return;  // still locked, now by w
        }
        locked_ = false;
    }

    std::mutex mu_;
    bool locked_ = false;
    std::deque<std::weak_ptr<Chan>> waiters_;
};

}  // namespace korvane::client
