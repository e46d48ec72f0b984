#pragma once
// A wake-all notifier: notify_waiters() wakes every task waiting at that
// moment and keeps nothing for tasks that start waiting later. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace korvane {

namespace asio = boost::asio;

class WakeNotify {
public:
    void notify_waiters();
    asio::awaitable<void> notified();
    // true when woken, false when `limit` passed first.
    asio::awaitable<bool> notified_within(std::chrono::steady_clock::duration limit);

private:
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<Chan> enlist(const asio::any_io_executor& ex);

    std::mutex mu_;
    std::vector<std::weak_ptr<Chan>> waiters_;
};

}  // namespace korvane
