#pragma once
// The figures of the packet-path benchmarks, measured in network namespaces
// (a client and a server namespace joined by a veth pair) for a list of
// modes: no agent, the floor (a minimal netfilter-queue program that accepts
// each queued packet at once) and the agents under test. Each round measures
// every mode once, the modes in rotating order; the medians over the rounds
// are printed with their ratios to no agent and to the floor.
//
// Agent CPU is the CPU time of the threads a mode starts (the agent's or the
// floor's, read from /proc/self/task/<tid>/schedstat), not of the client.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include "backend/mod/filter_backend.hpp"
#include "support/bulk_send.hpp"
#include "support/netns.hpp"
#include "support/nfqueue_floor.hpp"
#include "support/queue_backend_harness.hpp"
#include "support/test_servers.hpp"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;
using test::NetnsPair;

inline constexpr uint16_t kHttpPort = 8080;
inline constexpr uint16_t kDiscardPort = 9;
inline constexpr int kConnections = 2000;
inline constexpr int kDnsQueries = 500;
inline constexpr double kBulkSeconds = 5.0;

// A plain blocking HTTP server: one connection at a time, as the client
// opens them one after another, so the server adds no scheduling of its own.
class MiniHttpServer {
public:
    explicit MiniHttpServer(const test::Netns& ns) {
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
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            (void)!::send(c, kResp, sizeof kResp - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1, stop_ = -1;
    std::thread thread_;
};

inline double one_connection() {
    static const std::string req = test::http_request("bench.test");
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

inline double one_dns_query() {
    auto t0 = Clock::now();
    auto r = test::dns_query(NetnsPair::kServerV4, "bench.test", 1);
    benchmark::DoNotOptimize(r);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

inline std::set<int> thread_ids() {
    std::set<int> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
        ::closedir(d);
    }
    return out;
}

// CPU time of the threads a mode starts: those that did not exist when it
// was built and do when track() is called (the servers' per-connection
// threads, started later, are not the agent's).
class NewThreadsCpu {
public:
    NewThreadsCpu() : before_(thread_ids()) {}
    void track() {
        for (int tid : thread_ids())
            if (!before_.count(tid)) tracked_.insert(tid);
    }
    // Nanoseconds on CPU so far, summed over the tracked threads still alive.
    double ns() const {
        double sum = 0;
        for (int tid : tracked_) {
            std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
            double on_cpu = 0;
            if (f >> on_cpu) sum += on_cpu;
        }
        return sum;
    }

private:
    std::set<int> before_, tracked_;
};

// Agent CPU figures come last (see `cpu` in run_rounds).
enum Metric { kConnP50, kDnsP50, kDnsP99, kBulk, kCpuBulk, kCpuConn, kCpuDns, kMetricCount };
inline const char* const kMetricNames[] = {
    "new connection + HTTP request, p50 (us)", "DNS query from a new socket, p50 (us)",
    "DNS query from a new socket, p99 (us)",   "bulk TCP, one stream (Gbit/s)",
    "agent CPU during a 5 s bulk stream (ms)", "agent CPU per new connection (us)",
    "agent CPU per DNS query (us)",
};
inline const char* const kMetricKeys[] = {"conn_p50_us", "dns_p50_us", "dns_p99_us", "bulk_gbps",
                                          "cpu_bulk_ms", "cpu_conn_us", "cpu_dns_us"};

// A mode: its name, what starts it in the client namespace (the returned
// object stops it when released; none for no agent), and whether it is a
// floor that the agents' figures are compared with.
struct Mode {
    std::string name;
    std::function<std::shared_ptr<void>()> start;
    bool floor = false;
};

inline std::string fmt_figure(double v, int decimals = 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline std::vector<double> measure_mode(const NetnsPair& pair, const Mode& mode) {
    std::vector<double> fig(kMetricCount, 0);
    pair.client().run([&] {
        NewThreadsCpu cpu;
        std::shared_ptr<void> running = mode.start ? mode.start() : nullptr;
        cpu.track();
        std::vector<double> lat;
        for (int i = 0; i < 50; ++i) one_connection();  // warm-up
        double c0 = cpu.ns();
        for (int i = 0; i < kConnections; ++i) lat.push_back(one_connection());
        fig[kCpuConn] = (cpu.ns() - c0) / 1e3 / kConnections;
        fig[kConnP50] = percentile(lat, 0.5);

        lat.clear();
        for (int i = 0; i < 20; ++i) one_dns_query();
        c0 = cpu.ns();
        for (int i = 0; i < kDnsQueries; ++i) lat.push_back(one_dns_query());
        fig[kCpuDns] = (cpu.ns() - c0) / 1e3 / kDnsQueries;
        fig[kDnsP50] = percentile(lat, 0.5);
        fig[kDnsP99] = percentile(lat, 0.99);

        c0 = cpu.ns();
        fig[kBulk] = bulk_send_for_gbps(NetnsPair::kServerV4, kDiscardPort, kBulkSeconds);
        fig[kCpuBulk] = (cpu.ns() - c0) / 1e6;
        running.reset();
    });
    return fig;
}

// The two floors: the agent's own queue socket accepting at once, and the
// plain blocking libnetfilter_queue loop.
inline std::vector<Mode> floor_modes() {
    return {
        {"floor", [] { return std::shared_ptr<void>(std::make_shared<test::NfqueueFloor>(101)); }, true},
        {"blocking floor", [] { return std::shared_ptr<void>(std::make_shared<test::BlockingNfqueueFloor>(102)); },
         true},
    };
}

// Runs `rounds` rounds over `modes` (modes[0] is no agent) and prints the
// medians, one line per figure, each agent's with its ratio to no agent and
// to every floor.
inline void run_rounds(const char* title, const NetnsPair& pair, const std::vector<Mode>& modes, int rounds) {
    std::vector<std::vector<std::vector<double>>> all(modes.size());  // mode -> round -> figures
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < modes.size(); ++k) {
            const size_t m = (k + static_cast<size_t>(r)) % modes.size();
            all[m].push_back(measure_mode(pair, modes[m]));
            std::fprintf(stderr, "round %d/%d: %s done\n", r + 1, rounds, modes[m].name.c_str());
        }
    std::vector<std::vector<double>> med(modes.size(), std::vector<double>(kMetricCount));
    for (size_t m = 0; m < modes.size(); ++m)
        for (int f = 0; f < kMetricCount; ++f) {
            std::vector<double> v;
            for (const auto& round : all[m]) v.push_back(round[f]);
            med[m][f] = percentile(v, 0.5);
        }

    std::printf("\n%s (namespaces over veth; medians of %d rounds, modes alternated)\n", title, rounds);
    std::vector<std::string> cells(modes.size());
    for (int f = 0; f < kMetricCount; ++f) {
        std::printf("%s\n", kMetricNames[f]);
        const bool cpu = f >= kCpuBulk;
        for (size_t m = 0; m < modes.size(); ++m) {
            const double v = med[m][f];
            if (m == 0 && cpu) continue;  // no agent, no agent CPU
            std::string line = "  " + modes[m].name + ": " + fmt_figure(v);
            auto ratio = [&](const std::string& to, double base) {
                if (base > 0) line += ", " + fmt_figure(v / base, 2) + "x " + to;
            };
            if (m != 0 && !cpu) ratio("no agent", med[0][f]);
            if (!modes[m].floor && m != 0)
                for (size_t k = 0; k < modes.size(); ++k)
                    if (modes[k].floor) ratio(modes[k].name, med[k][f]);
            std::printf("%s\n", line.c_str());
        }
    }
    // One line per figure and mode, for tools that merge runs.
    for (size_t m = 0; m < modes.size(); ++m)
        for (int f = 0; f < kMetricCount; ++f)
            for (size_t r = 0; r < all[m].size(); ++r)
                std::printf("FIGURE\t%s\t%s\t%zu\t%.3f\n", modes[m].name.c_str(), kMetricKeys[f], r, all[m][r][f]);
}

// Rounds from "--rounds=N" (default 5); other arguments are left alone.
inline int rounds_from_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) return std::max(1, std::atoi(argv[i] + 9));
    return 5;
}

// What a backend under test is given: rules that allow everything, the
// queue the floors do not use, and DNS redirection on (as a user runs it).
inline backend::BackendArgs agent_args() {
    auto rules = std::make_shared<test::FakeRuleClient>();
    rules->default_allow = true;
    backend::BackendArgs args;
    args.queue_num = 100;
    args.client = rules;
    args.options.dns_redirect = boost::asio::ip::make_address_v4("127.127.127.127");
    return args;
}

// Runs `b` until the returned object is released; returns once it serves.
template <typename Backend>
std::shared_ptr<void> run_agent(std::unique_ptr<Backend> b) {
    auto* raw = b.get();
    return std::shared_ptr<void>(new test::RunningBackend(std::move(b), [raw] { return raw->serving(); }),
                                 [](void* p) {
                                     auto* rb = static_cast<test::RunningBackend*>(p);
                                     (void)rb->finish();
                                     delete rb;
                                 });
}

// A packet-path benchmark's main: the namespaces and servers, then rounds
// over no agent, the floors and `agents`. Skips (and succeeds) where network
// namespaces cannot be made.
inline int packet_path_main(const char* title, const std::vector<Mode>& agents, int argc, char** argv) {
    if (auto why = test::netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    spdlog::set_level(spdlog::level::warn);
    NetnsPair pair;
    test::TestServers servers(pair.server(), std::vector<std::string>{NetnsPair::kServerV4});
    MiniHttpServer http(pair.server());
    std::vector<Mode> modes = {{"no agent", nullptr}};
    for (auto& f : floor_modes()) modes.push_back(std::move(f));
    modes.insert(modes.end(), agents.begin(), agents.end());
    run_rounds(title, pair, modes, rounds_from_args(argc, argv));
    return 0;
}

}  // namespace korvane::bench
