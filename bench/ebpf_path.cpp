// Bulk TCP throughput of an allowed connection in network namespaces (client
// and server behind a veth pair): without an agent, with only the egress
// classifier attached and the destination's verdict in its map, with the
// whole "ebpf" backend, and with the "nfqueue" backend beside it.
// Needs root; prints the ratios at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/ebpf/egress_object.hpp"
#include "backend/nfqueue/nfqueue_backend.hpp"
#include "support/bulk_send.hpp"
#include "support/netns.hpp"
#include "support/nfqueue_harness.hpp"
#include "support/test_servers.hpp"

using namespace korvane;
using namespace korvane::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBulkBytes = size_t(2) << 30;
constexpr uint16_t kDiscardPort = 9;
constexpr const char* kClientItf = "kvc0";

enum Mode { kNone, kClassifier, kEbpf, kNfqueue };
const char* kNames[] = {"no agent", "classifier only", "ebpf backend", "nfqueue backend"};

NetnsPair* g_pair = nullptr;
std::map<int, double> g_gbps;

double bulk_gbps() { return bulk_send_gbps(NetnsPair::kServerV4, kDiscardPort, kBulkBytes); }

backend::BackendArgs allow_all_args() {
    auto rules = std::make_shared<FakeRuleClient>();
    rules->default_allow = true;
    backend::BackendArgs args;
    args.interface = kClientItf;
    args.queue_num = 100;
    args.client = rules;
    return args;
}

// Best of three runs after a warm-up that also makes the first decision.
double measure(Mode mode) {
    double best = 0;
    g_pair->client().run([&] {
        std::unique_ptr<RunningBackend> rb;
        std::unique_ptr<backend::ebpf::EgressObject> obj;
        if (mode == kClassifier) {
            auto o = backend::ebpf::EgressObject::open();
            if (!o) throw std::runtime_error(o.error());
            obj = std::move(*o);
            (void)obj->add_clsact(kClientItf);
            auto* prog = obj->find_program(backend::ebpf::EGRESS_PROGRAM_NAME);
            if (!obj->load() || !obj->attach_egress(prog, kClientItf)) throw std::runtime_error("attach");
            auto m = backend::ebpf::VerdictMap::open(*obj->map("VERDICT_MAP"));
            auto addr = protocol::IpAddr::parse(NetnsPair::kServerV4);
            (void)m->update(backend::ebpf::addr_v4_packet_order(addr->data()), kDiscardPort, 0);
        } else if (mode == kEbpf) {
            auto b = std::make_unique<backend::EbpfBackend>(allow_all_args());
            auto* raw = b.get();
            rb = std::make_unique<RunningBackend>(std::move(b), [raw] { return raw->serving(); });
        } else if (mode == kNfqueue) {
            auto b = std::make_unique<backend::NfqueueBackend>(allow_all_args());
            auto* raw = b.get();
            rb = std::make_unique<RunningBackend>(std::move(b), [raw] { return raw->serving(); });
        }
        (void)bulk_gbps();
        for (int i = 0; i < 3; ++i) best = std::max(best, bulk_gbps());
        if (rb) (void)rb->finish();
    });
    return best;
}

void BM_BulkThroughput(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    double gbps = 0;
    for (auto _ : state) gbps = measure(static_cast<Mode>(mode));
    g_gbps[mode] = gbps;
    state.SetLabel(kNames[mode]);
    state.counters["Gbit_s"] = gbps;
}

BENCHMARK(BM_BulkThroughput)->DenseRange(kNone, kNfqueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (auto why = netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    spdlog::set_level(spdlog::level::warn);
    NetnsPair pair;
    TestServers servers(pair.server(), std::vector<std::string>{NetnsPair::kServerV4});
    g_pair = &pair;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double base = g_gbps[kNone];
    std::printf("\nbulk TCP throughput of an allowed connection (namespaces over veth), best of 3:\n");
    for (int m = kNone; m <= kNfqueue; ++m)
        std::printf("  %-16s %7.2f Gbit/s  (%5.1f%% of no agent)\n", kNames[m], g_gbps[m],
                    base > 0 ? 100.0 * g_gbps[m] / base : 0.0);
    g_pair = nullptr;
    return 0;
}
