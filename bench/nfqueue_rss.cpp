// Memory the "nfqueue" backend keeps per connection: the resident set of
// the process (the backend runs in it) after 10,000 and after 200,000 short
// HTTP connections through the agent, in network namespaces. A connection's
// entry should leave once its verdict is settled in conntrack, so the two
// figures stay close.
// Needs root. `--connections=N` sets the larger count (default 200000).

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "backend/nfqueue/nfqueue_backend.hpp"
#include "packet_path.hpp"
#include "support/netns.hpp"
#include "support/queue_backend_harness.hpp"

using namespace korvane;
using namespace korvane::bench;

namespace {

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs `n` connections from `threads` client threads in the client namespace.
void connections(const NetnsPair& pair, int n, int threads) {
    std::atomic<int> left{n};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            pair.client().run([&] {
                while (left.fetch_sub(1) > 0) (void)one_connection();
            });
        });
    for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = test::netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    int total = 200000;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--connections=", 14) == 0) total = std::atoi(argv[i] + 14);
    spdlog::set_level(spdlog::level::warn);
    NetnsPair pair;
    // Conntrack and the server's TIME_WAIT would otherwise hold every
    // finished connection for two minutes; they belong to the namespaces.
    for (const auto* ns : {&pair.client(), &pair.server()}) {
        (void)ns->exec({"sysctl", "-qw", "net.netfilter.nf_conntrack_tcp_timeout_time_wait=1"});
        (void)ns->exec({"sysctl", "-qw", "net.ipv4.ip_local_port_range=10000 65000"});
        (void)ns->exec({"sysctl", "-qw", "net.ipv4.tcp_tw_reuse=1"});
    }
    MiniHttpServer http(pair.server());

    std::unique_ptr<test::RunningBackend> agent;
    pair.client().run([&] {
        auto rules = std::make_shared<test::FakeRuleClient>();
        rules->default_allow = true;
        backend::BackendArgs args;
        args.queue_num = 100;
        args.client = rules;
        auto b = std::make_unique<backend::NfqueueBackend>(std::move(args));
        auto* raw = b.get();
        agent = std::make_unique<test::RunningBackend>(std::move(b), [raw] { return raw->serving(); });
    });
    const int threads = 4;
    const long start = rss_kib();
    const int first = 10000;
    auto t0 = Clock::now();
    connections(pair, first, threads);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long at_first = rss_kib();
    connections(pair, total - first, threads);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long at_total = rss_kib();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count() - 4;
    const auto stats = agent->backend().stats();
    (void)agent->finish();
    std::printf("nfqueue backend: resident set after N connections (process, KiB)\n");
    std::printf("  at start              %8ld\n", start);
    std::printf("  after %6d           %8ld\n", first, at_first);
    std::printf("  after %6d           %8ld\n", total, at_total);
    std::printf("  growth                %8ld KiB (%.2f MiB)\n", at_total - at_first, (at_total - at_first) / 1024.0);
    std::printf("  packets queued %llu, connections per second %.0f\n",
                static_cast<unsigned long long>(stats.packets_processed), total / secs);
    return 0;
}
