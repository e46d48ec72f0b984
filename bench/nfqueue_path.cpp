// Cost of the "nfqueue" backend on the packet path: new connections with one
// HTTP request each, DNS queries from fresh sockets, one bulk TCP stream, and
// the CPU the agent spends on each, against no agent and against the two
// floors (minimal netfilter-queue programs), all in one run.
// Needs root. `--rounds=N` sets the rounds (default 5).

#include <memory>

#include "backend/nfqueue/nfqueue_backend.hpp"
#include "packet_path.hpp"

using namespace korvane;
using namespace korvane::bench;

int main(int argc, char** argv) {
    auto nfqueue = [] { return run_agent(std::make_unique<backend::NfqueueBackend>(agent_args())); };
    return packet_path_main("nfqueue backend on the packet path", {{"nfqueue", nfqueue}}, argc, argv);
}
