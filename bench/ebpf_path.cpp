// Cost of the "ebpf" backend on the packet path: the figures of
// nfqueue_path (new connections, DNS queries, one bulk TCP stream, the CPU
// the agent spends on each) against no agent, against the two floors (minimal
// netfilter-queue programs) and against the egress classifier alone with the
// destination's verdict in its map, all in one run.
// Needs root. `--rounds=N` sets the rounds (default 5).

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/ebpf/egress_object.hpp"
#include "packet_path.hpp"
#include "protocol/ip_addr.hpp"
#include "support/netns.hpp"
#include "support/queue_backend_harness.hpp"

using namespace korvane;
using namespace korvane::bench;

namespace {

constexpr const char* kClientItf = "kvc0";

std::shared_ptr<void> start_classifier() {
    auto o = backend::ebpf::EgressObject::open();
    if (!o) throw std::runtime_error(o.error());
    std::shared_ptr<backend::ebpf::EgressObject> obj = std::move(*o);
    (void)obj->add_clsact(kClientItf);
    auto* prog = obj->egress_program();
    if (!obj->load() || !obj->attach_egress(prog, kClientItf)) throw std::runtime_error("attach");
    auto m = backend::ebpf::VerdictMap::open(obj->maps().verdict_map);
    auto addr = protocol::IpAddr::parse(NetnsPair::kServerV4);
    for (uint16_t port : {kHttpPort, kDiscardPort, uint16_t{53}})
        (void)m->update(backend::ebpf::addr_v4_packet_order(addr->data()), port, 0);
    return std::shared_ptr<void>(obj, obj.get());
}

std::shared_ptr<void> start_ebpf() {
    auto rules = std::make_shared<test::FakeRuleClient>();
    rules->default_allow = true;
    backend::BackendArgs args;
    args.interface = kClientItf;
    args.queue_num = 100;
    args.client = rules;
    args.options.dns_redirect = boost::asio::ip::make_address_v4("127.127.127.127");
    auto b = std::make_unique<backend::EbpfBackend>(std::move(args));
    auto* raw = b.get();
    return std::shared_ptr<void>(new test::RunningBackend(std::move(b), [raw] { return raw->serving(); }),
                                 [](void* p) {
                                     auto* rb = static_cast<test::RunningBackend*>(p);
                                     (void)rb->finish();
                                     delete rb;
                                 });
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = test::netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    spdlog::set_level(spdlog::level::warn);
    NetnsPair pair;
    test::TestServers servers(pair.server(), std::vector<std::string>{NetnsPair::kServerV4});
    MiniHttpServer http(pair.server());
    std::vector<Mode> modes = {
        {"no agent", nullptr},
        {"classifier only", start_classifier},
        {"ebpf", start_ebpf},
    };
    const auto floors = floor_modes();
    modes.insert(modes.begin() + 1, floors.begin(), floors.end());
    run_rounds("ebpf backend on the packet path", pair, modes, rounds_from_args(argc, argv));
    return 0;
}
