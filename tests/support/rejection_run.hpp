#pragma once
// Runs the rejection server on a small thread pool for the length of a test.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "backend/rejection_server/server.hpp"

namespace korvane::test {

class RejectionServerRun {
public:
    RejectionServerRun(std::string message, std::optional<rejection_server::LocalCa> ca, const std::string& address,
                       rejection_server::RejectionServerLimits limits = {});
    ~RejectionServerRun();

    // The BoundPorts report (none: the channel closed without one).
    const std::optional<rejection_server::BoundPorts>& ports() const { return ports_; }
    // Triggers the shutdown watch; true when the server task ended in time.
    bool shut_down(std::chrono::milliseconds within = std::chrono::seconds(5));
    // True once the server task has returned.
    bool ended() const { return ended_.load(); }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    std::shared_ptr<ShutdownWatch> watch_ = std::make_shared<ShutdownWatch>();
    std::optional<rejection_server::BoundPorts> ports_;
    std::promise<void> ended_promise_;
    std::shared_future<void> ended_future_ = ended_promise_.get_future().share();
    std::atomic<bool> ended_{false};
    std::vector<std::thread> threads_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace korvane::test
