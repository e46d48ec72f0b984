// Cost of the "nfqueue" backend on the packet path, measured in network
// namespaces (a client and a server namespace joined by a veth pair): new
// connections with one HTTP request each, DNS queries from fresh sockets, and
// bulk TCP throughput, each without and with the backend, in one run.
// Needs root; prints the ratios at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "backend/nfqueue/nfqueue_backend.hpp"
#include "support/bulk_send.hpp"
#include "support/netns.hpp"
#include "support/nfqueue_harness.hpp"
#include "support/test_servers.hpp"

using namespace korvane;
using namespace korvane::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kHttpPort = 8080;
constexpr int kConnections = 2000;
constexpr int kDnsQueries = 500;
constexpr size_t kBulkBytes = size_t(1) << 30;

// A plain blocking HTTP server: one connection at a time, as the client
// opens them one after another, so the server adds no scheduling of its own.
class MiniHttpServer {
public:
    explicit MiniHttpServer(const Netns& ns) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        ns.run([&] {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kHttpPort);
            ::inet_pton(AF_INET, NetnsPair::kServerV4, &a.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
                throw std::runtime_error("bench http server: bind");
        });
        thread_ = std::thread([this] { serve(); });
    }
    ~MiniHttpServer() {
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(stop_);
    }

private:
    void serve() {
        static const char kResp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        char buf[4096];
        for (;;) {
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            size_t got = 0;
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                got += static_cast<size_t>(n);
            }
            (void)!::send(c, kResp, sizeof kResp - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1, stop_ = -1;
    std::thread thread_;
};

struct World {
    std::unique_ptr<NetnsPair> pair;
    std::unique_ptr<TestServers> servers;
    std::unique_ptr<MiniHttpServer> http;
};
World* g_world = nullptr;

struct Figures {
    double p50 = 0, p99 = 0, gbps = 0;
};
std::map<std::string, Figures> g_results;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double one_connection() {
    const std::string req = http_request("bench.test");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kHttpPort);
    ::inet_pton(AF_INET, NetnsPair::kServerV4, &a.sin_addr);
    auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    ::close(fd);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double one_dns_query() {
    auto t0 = Clock::now();
    auto r = dns_query(NetnsPair::kServerV4, "bench.test", 1);
    benchmark::DoNotOptimize(r);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double bulk_gbps() { return bulk_send_gbps(NetnsPair::kServerV4, 9, kBulkBytes); }

// Runs fn in the client namespace, with the backend running when `agent`.
void in_client(bool agent, const std::function<void()>& fn) {
    g_world->pair->client().run([&] {
        std::unique_ptr<RunningBackend> rb;
        if (agent) {
            auto rules = std::make_shared<FakeRuleClient>();
            rules->default_allow = true;
            backend::BackendArgs args;
            args.queue_num = 100;
            args.client = rules;
            args.options.dns_redirect = boost::asio::ip::make_address_v4("127.127.127.127");
            auto b = std::make_unique<backend::NfqueueBackend>(std::move(args));
            auto* raw = b.get();
            rb = std::make_unique<RunningBackend>(std::move(b), [raw] { return raw->serving(); });
        }
        fn();
        if (rb) (void)rb->finish();
    });
}

const char* label(bool agent) { return agent ? "agent" : "none"; }

void BM_NewConnections(benchmark::State& state) {
    const bool agent = state.range(0) != 0;
    std::vector<double> lat;
    for (auto _ : state) {
        in_client(agent, [&] {
            for (int i = 0; i < 50; ++i) one_connection();  // warm-up
            lat.clear();
            for (int i = 0; i < kConnections; ++i) lat.push_back(one_connection());
        });
    }
    Figures f{percentile(lat, 0.5), percentile(lat, 0.99), 0};
    g_results[std::string("conn/") + label(agent)] = f;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
}

void BM_DnsQueries(benchmark::State& state) {
    const bool agent = state.range(0) != 0;
    std::vector<double> lat;
    for (auto _ : state) {
        in_client(agent, [&] {
            for (int i = 0; i < 20; ++i) one_dns_query();
            lat.clear();
            for (int i = 0; i < kDnsQueries; ++i) lat.push_back(one_dns_query());
        });
    }
    Figures f{percentile(lat, 0.5), percentile(lat, 0.99), 0};
    g_results[std::string("dns/") + label(agent)] = f;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
}

void BM_BulkThroughput(benchmark::State& state) {
    const bool agent = state.range(0) != 0;
    double gbps = 0;
    for (auto _ : state) {
        in_client(agent, [&] {
            (void)bulk_gbps();  // warm-up (and the first decision)
            gbps = bulk_gbps();
        });
    }
    g_results[std::string("bulk/") + label(agent)] = Figures{0, 0, gbps};
    state.counters["Gbit_s"] = gbps;
}

BENCHMARK(BM_NewConnections)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DnsQueries)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkThroughput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (auto why = netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    spdlog::set_level(spdlog::level::warn);
    World world;
    world.pair = std::make_unique<NetnsPair>();
    world.servers = std::make_unique<TestServers>(world.pair->server(), std::vector<std::string>{NetnsPair::kServerV4});
    world.http = std::make_unique<MiniHttpServer>(world.pair->server());
    g_world = &world;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto get = [](const std::string& k) { return g_results.count(k) ? g_results[k] : Figures{}; };
    auto cn = get("conn/none"), ca = get("conn/agent"), dn = get("dns/none"), da = get("dns/agent");
    auto bn = get("bulk/none"), ba = get("bulk/agent");
    std::printf("\nnfqueue backend against no agent (namespaces over veth):\n");
    std::printf("  new connection + HTTP request: p50 %.1f us vs %.1f us (%.2fx), p99 %.1f us vs %.1f us (%.2fx)\n",
                ca.p50, cn.p50, cn.p50 > 0 ? ca.p50 / cn.p50 : 0, ca.p99, cn.p99, cn.p99 > 0 ? ca.p99 / cn.p99 : 0);
    std::printf("  DNS query from a new socket:   p50 %.1f us vs %.1f us (%.2fx), p99 %.1f us vs %.1f us (%.2fx)\n",
                da.p50, dn.p50, dn.p50 > 0 ? da.p50 / dn.p50 : 0, da.p99, dn.p99, dn.p99 > 0 ? da.p99 / dn.p99 : 0);
    std::printf("  bulk TCP throughput:           %.2f Gbit/s vs %.2f Gbit/s (%.2fx)\n", ba.gbps, bn.gbps,
                bn.gbps > 0 ? ba.gbps / bn.gbps : 0);
    g_world = nullptr;
    return 0;
}
