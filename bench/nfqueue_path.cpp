// Cost of the "nfqueue" backend on the packet path: new connections with one
// HTTP request each, DNS queries from fresh sockets, one bulk TCP stream, and
// the CPU the agent spends on each, against no agent and against the two
// floors (minimal netfilter-queue programs), all in one run.
// Needs root. `--rounds=N` sets the rounds (default 5).

#include <cstdio>
#include <memory>

#include <spdlog/spdlog.h>

#include "backend/nfqueue/nfqueue_backend.hpp"
#include "packet_path.hpp"
#include "support/netns.hpp"
#include "support/queue_backend_harness.hpp"

using namespace korvane;
using namespace korvane::bench;

int main(int argc, char** argv) {
    if (auto why = test::netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    spdlog::set_level(spdlog::level::warn);
    NetnsPair pair;
    test::TestServers servers(pair.server(), std::vector<std::string>{NetnsPair::kServerV4});
    MiniHttpServer http(pair.server());

    auto nfqueue = [] {
        auto rules = std::make_shared<test::FakeRuleClient>();
        rules->default_allow = true;
        backend::BackendArgs args;
        args.queue_num = 100;
        args.client = rules;
        args.options.dns_redirect = boost::asio::ip::make_address_v4("127.127.127.127");
        auto b = std::make_unique<backend::NfqueueBackend>(std::move(args));
        auto* raw = b.get();
        return std::shared_ptr<void>(
            new test::RunningBackend(std::move(b), [raw] { return raw->serving(); }),
            [](void* p) {
                auto* rb = static_cast<test::RunningBackend*>(p);
                (void)rb->finish();
                delete rb;
            });
    };
    std::vector<Mode> modes = {
        {"no agent", nullptr},
        {"nfqueue", nfqueue},
    };
    const auto floors = floor_modes();
    modes.insert(modes.begin() + 1, floors.begin(), floors.end());
    run_rounds("nfqueue backend on the packet path", pair, modes, rounds_from_args(argc, argv));
    return 0;
}
