/*
 * Checks, in a private network namespace, what happens to a SteeredQueue when its queue thread
 * ends by itself. The queue starts with a fake rule client and is served on an io_context that a
 * second thread runs. The test then clears the queue's running flag, so the thread ends while the
 * steering rules stay in place. A SteeringHost whose run hook counts every `iptables -S` call
 * stands in for a count of rule removals. Both endings are run: an explicit remove followed by
 * destruction, and destruction alone; each must remove the rules exactly once and restore the IPv4
 * listing taken before start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/queue/steered_queue.hpp"
#include "support/netns.hpp"
#include "support/queue_backend_harness.hpp"

using namespace korvane;
using namespace korvane::backend;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

constexpr SteeredQueueTexts kTexts{
    .queue = {.log_target = "backend::nfqueue",
              .open_failed = "open: {}",
              .bind_failed = "bind {}: {}",
              .bound = nullptr,
              .recv_error = "recv: {}",
              .too_many_pending = "pending {}",
              .verdict_failed = "verdict: {}",
              .exiting = nullptr,
              .parse = nullptr},
    .install_failed = nullptr,
};

template <typename Pred>
bool wait_for(Pred pred) {
    // Polls every 5 ms for up to 10 s and returns false only when the deadline passes with the
    // predicate still false.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The full IPv4 rule listing; comparing it with the one taken before start shows whether any
// steering rule is still present.
std::string listing() { return run_command({"iptables", "-S"})->stdout_text; }

}  // namespace

// A queue thread that ends by itself leaves the rules steering into the
// unread queue (the kernel drops those packets) and the run waiting for
// shutdown; the rules then go exactly once, by stop or by the release.
TEST(SteeredQueueKernel, AQueueThreadEndingByItselfHoldsTheRulesUntilShutdownAndTheyGoOnce) {
    if (auto why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    Netns ns("kvsq");
    ns.run([&] {
        const auto before = listing();
        std::atomic<int> removals{0};  // each removal lists the IPv4 rules once
        SteeringHost host;
        host.run = [&](const std::vector<std::string>& argv) {
            // Every other command passes straight through to run_command, so the rules are really
            // installed and removed.
            if (argv == std::vector<std::string>{"iptables", "-S"}) ++removals;
            return run_command(argv);
        };
        // The same scenario runs twice, so the second pass also shows the first left no rules
        // behind.
        for (const bool stop_first : {false, true}) {
            SCOPED_TRACE(stop_first ? "stopped, then released" : "released without stop");
            {
                BackendArgs args;
                args.queue_num = 100;
                args.client = std::make_shared<FakeRuleClient>();
                // Outlives the queue, whose channels it serves.
                boost::asio::io_context io;
                SteeredQueue queue(args, SteeringFamily::Nfqueue, host, &kTexts);
                auto work = boost::asio::make_work_guard(io);
                std::thread runner([&] { io.run(); });
                auto shutdown = std::make_shared<ShutdownWatch>();

                ASSERT_TRUE(queue.start(io.get_executor()));
                EXPECT_NE(listing(), before);
                auto served = boost::asio::co_spawn(io, queue.serve(shutdown), boost::asio::use_future);
                ASSERT_TRUE(wait_for([&] { return queue.state().serving->load(); }));

                // Clearing the flag is the only thing that ends the thread here; serve is left
                // running and must keep waiting.
                queue.state().running->store(false);  // the thread ends on its next pass
                ASSERT_TRUE(wait_for([&] { return !queue.state().serving->load(); }));
                // serve must still be pending once the thread has ended, because only the shutdown
                // watch ends it.
                EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
                EXPECT_NE(listing(), before);

                shutdown->trigger();
                EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
                work.reset();
                runner.join();
                EXPECT_NE(listing(), before);

                // The counter is reset after start and serve, so from here it counts only the
                // removals done by remove and by the destructor.
                removals = 0;
                if (stop_first) {
                    queue.remove();
                    EXPECT_EQ(removals.load(), 1);
                    EXPECT_EQ(listing(), before);
                }
            }
            // The block has closed, so the queue is destroyed (before `io`, which was declared
            // first). One removal in both passes means that destruction after an explicit remove
            // lists the rules no second time.
            EXPECT_EQ(removals.load(), 1);
            EXPECT_EQ(listing(), before);
        }
    });
}
