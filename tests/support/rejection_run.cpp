/*
 * Starts the rejection server on a private io_context run by two threads and holds it for the life
 * of the value. The constructor blocks until the server reports its BoundPorts through a channel,
 * so ports() is final once construction returns. The server task's completion handler is the only
 * writer of ended_ and ended_promise_, which shut_down() waits on. The destructor triggers the
 * shared watch, lets queued work drain for up to ten seconds, then stops the context and joins
 * both threads.
 */
#include "support/rejection_run.hpp"

#include <boost/asio/co_spawn.hpp>

namespace korvane::test {

namespace asio = boost::asio;
using namespace rejection_server;

RejectionServerRun::RejectionServerRun(std::string message, std::optional<LocalCa> ca, const std::string& address,
                                       RejectionServerLimits limits) {
    // The work guard keeps io_.run() from returning while no handler is queued, before the server
    // task has posted anything.
    work_.emplace(io_.get_executor());
    auto [tx, rx] = make_bound_ports_channel(io_.get_executor());
    asio::co_spawn(io_,
                   run_rejection_server(std::move(message), std::move(ca), watch_, std::move(tx),
                                        asio::ip::make_address_v4(address), limits),
                   [this](std::exception_ptr) {
                       // Runs whether the task returned or threw, so ended() and shut_down() also
                       // report a server that failed.
                       ended_ = true;
                       ended_promise_.set_value();
                   });
    std::promise<std::optional<BoundPorts>> got;
    auto fut = got.get_future();
    // The receiving task hands the first report (or none, if the channel closes first) to a local
    // promise; capturing it by reference is sound only because fut.get() below waits for it.
    asio::co_spawn(
        io_,
        [rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<BoundPorts>> { co_return co_await rx.receive(); },
        [&got](std::exception_ptr, std::optional<BoundPorts> p) { got.set_value(p); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ports_ = fut.get();
}

bool RejectionServerRun::shut_down(std::chrono::milliseconds within) {
    watch_->trigger();
    return ended_future_.wait_for(within) == std::future_status::ready;
}

RejectionServerRun::~RejectionServerRun() {
    watch_->trigger();
    // Without the guard, io_.run() returns in each thread once the remaining connection tasks
    // finish, and io_.stopped() becomes true.
    work_.reset();
    // Connection tasks may still be draining; give them their time, then stop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
}

}  // namespace korvane::test
