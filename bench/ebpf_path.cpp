// Cost of the "ebpf" backend on the packet path: the figures of
// nfqueue_path (new connections, DNS queries, one bulk TCP stream, the CPU
// the agent spends on each) against no agent, against the two floors (minimal
// netfilter-queue programs) and against the egress classifier alone with the
// destination's verdict in its map, all in one run.
// Needs root. `--rounds=N` sets the rounds (default 5).

#include <memory>
#include <stdexcept>

#include "backend/ebpf/ebpf_backend.hpp"
#include "backend/ebpf/egress_object.hpp"
#include "packet_path.hpp"
#include "protocol/ip_addr.hpp"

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
    backend::BackendArgs args = agent_args();
    args.interface = kClientItf;
    return run_agent(std::make_unique<backend::EbpfBackend>(std::move(args)));
}

}  // namespace

int main(int argc, char** argv) {
    return packet_path_main("ebpf backend on the packet path",
                            {{"classifier only", start_classifier}, {"ebpf", start_ebpf}}, argc, argv);
}
