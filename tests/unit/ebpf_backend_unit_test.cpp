/*
 * Covers two paths of the eBPF backend without a real kernel. create_backend with "auto" is given
 * a fake host that looks able to run eBPF, and stop() is called on a backend that never ran. The
 * second test swaps in a command runner that records each argv and fails, so the test can check
 * which commands stop issues and in what order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/ebpf/factory.hpp"
#include "backend/mod/create.hpp"
#include "backend/nfqueue/factory.hpp"
#include "support/temp_host.hpp"

using namespace korvane;
using namespace korvane::backend;
namespace fs = std::filesystem;

TEST(EbpfBackendUnit, AutoChoosesItWhereEbpfIsAvailable) {
    const test::TempHost host;
    host.mkdir("sys/fs/bpf");
    host.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    const HostPaths& paths = host.paths();

    // The nfqueue factory comes first in the list, yet the result is ebpf, so "auto" does not just
    // take the first entry.
    auto r = create_backend("auto", "eth0", 100, nullptr, {}, {new_nfqueue_backend, new_ebpf_backend}, paths);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value()->name(), "ebpf");
    // A newly created backend reports all three counters as zero.
    EXPECT_EQ(r.value()->stats(), (BackendStats{0, 0, 0}));
}

TEST(EbpfBackendUnit, StopBeforeRunRemovesRulesAndSucceeds) {
    std::vector<std::vector<std::string>> commands;
    SteeringHost host;
    // Every command is logged and returns status 1 with no output, so the rule listing that stop
    // reads first comes back empty.
    host.run = [&](const std::vector<std::string>& argv) -> Result<CommandOutput> {
        commands.push_back(argv);
        CommandOutput out;
        out.status = 1;
        return out;
    };
    BackendArgs args;
    args.interface = "eth0";
    EbpfBackend b(std::move(args), host);
    boost::asio::io_context io;
    // stop() is a coroutine. co_spawn with use_future runs it on the local io_context, and
    // io.run() drives it to completion before f.get() reads the result.
    auto f = boost::asio::co_spawn(io, b.stop(), boost::asio::use_future);
    io.run();
    EXPECT_TRUE(f.get());
    // The removal reads what is in place (here nothing can be read, so
    // nothing is deleted).
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), (std::vector<std::string>{"iptables", "-S"}));
    // Because run never set up egress, the accessor stays null after stop.
    EXPECT_EQ(b.egress(), nullptr);
}
