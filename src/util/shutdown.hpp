#pragma once
// Run-time coordination shared by the long-running tasks.
//  ShutdownWatch: a flag, false at start; wait() completes once it turns true.
//  ReloadNotify:  a wake-up with one stored permit (several notifies before a
//                 wait collapse into one wake-up).
// Both are safe to use from any thread of the runtime.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace korvane {

namespace asio = boost::asio;

class ShutdownWatch {
public:
    void trigger();
    bool is_triggered() const { return flag_.load(std::memory_order_acquire); }
    // Completes when the flag is (or becomes) true.
    asio::awaitable<void> wait();

private:
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::atomic<bool> flag_{false};
    std::mutex mu_;
    std::vector<std::weak_ptr<Chan>> waiters_;
};

class ReloadNotify {
public:
    void notify();
    // Completes when a wake-up is stored (or arrives) and consumes it.
    asio::awaitable<void> notified();
    // Completes when a wake-up is stored (or arrives) without consuming it.
    // A waiter that races other events in a `||` uses this and then
    // take_pending(), so a wake-up landing together with the other event is
    // never dropped with the losing branch.
    asio::awaitable<void> pending();
    bool take_pending();

private:
    // false when the wait was cancelled.
    asio::awaitable<bool> wait_stored();

    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mu_;
    bool permit_ = false;
    std::vector<std::weak_ptr<Chan>> waiters_;
};

}  // namespace korvane
