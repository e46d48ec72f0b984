// DNS blocking's ledger under two teardowns at once: the last resort of a
// second signal must not wait for an orderly teardown stuck in a removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/rejection_server/dns_blocking.hpp"

using namespace korvane;
using namespace korvane::rejection_server;
namespace asio = boost::asio;

namespace {

// Stands in for the server by reporting the bound HTTP and HTTPS ports at once; these become the
// DNAT targets checked after bring-up (80 to 40080, 443 to 40443).
asio::awaitable<void> report_ports(BoundPortsSender ports) {
    ports.send(BoundPorts{std::uint16_t{40080}, std::uint16_t{40443}});
    co_return;
}

TEST(DnsBlockingLedger, LastResortRemovesAllWhileTheOrderlyTeardownHangs) {
    std::mutex mu;
    std::vector<std::string> removed;
    auto note = [&](std::string e) {
        std::lock_guard lk(mu);
        removed.push_back(std::move(e));
    };
    // Set only after the last resort's wait ends, so the first DNAT removal stays blocked for the
    // whole window.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> dnat_removals{0};

    DnsBlockingOps ops;
    ops.add_alias = [](const Ipv4&) { return AliasOutcome::added; };
    ops.remove_alias = [&](const Ipv4&) { note("alias"); };
    ops.generate_ca = [] { return generate_ca(); };
    ops.install_ca = [](const LocalCa&) { return true; };
    ops.uninstall_ca = [&] { note("ca"); };
    ops.run_server = [](std::string, std::optional<LocalCa>, std::shared_ptr<ShutdownWatch>, BoundPortsSender ports,
                        Ipv4) { return report_ports(std::move(ports)); };
    ops.add_dnat = [](const Ipv4&, std::uint16_t, std::uint16_t) { return true; };
    ops.remove_dnat = [&](const DnatRedirect& r) {
        // The counter also tells the test when the orderly teardown has reached its first removal.
        if (dnat_removals++ == 0) released.wait();  // the first removal hangs
        note("dnat " + std::to_string(r.port));
    };

    auto dns = std::make_shared<DnsBlocking>(ops);
    {
        // The io_context runs bring_up to completion, and up.get() rethrows anything it threw.
        asio::io_context io;
        auto up = asio::co_spawn(io, dns->bring_up(Ipv4::loopback(), std::nullopt, std::make_shared<ShutdownWatch>()),
                                 asio::use_future);
        io.run();
        up.get();
    }
    // After bring-up the ledger lists both redirects, the installed CA and the alias address.
    ASSERT_EQ(dns->installed(), (DnsBlockingInstalled{{{Ipv4::loopback(), 80, 40080}, {Ipv4::loopback(), 443, 40443}},
                                                      true,
                                                      Ipv4::loopback()}));

    // The orderly teardown starts first, and the loop below waits until it is inside its hanging
    // removal.
    std::thread orderly([&] { dns->tear_down(); });
    while (dnat_removals.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second teardown runs while the first is stuck and must finish within ten seconds.
    auto last_resort = std::async(std::launch::async, [&] { dns->tear_down(); });
    bool finished = last_resort.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the assertion so the orderly thread can finish and be joined even when the
    // last resort timed out.
    release.set_value();
    orderly.join();
    ASSERT_TRUE(finished) << "the last resort waited for the stuck teardown";
    {
        std::lock_guard lk(mu);
        // The last resort's full set first, then the stuck teardown's rest.
        EXPECT_EQ(removed, (std::vector<std::string>{"dnat 80", "dnat 443", "ca", "alias", "dnat 80", "dnat 443",
                                                     "ca", "alias"}));
    }
    // After both teardowns nothing is recorded as installed.
    EXPECT_EQ(dns->installed(), DnsBlockingInstalled{});
}

}  // namespace
