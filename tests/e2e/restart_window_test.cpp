// An agent killed with SIGKILL under traffic and started again: its rules
// stay while nothing reads the queue (packets wait there and are dropped),
// and the next start replaces them with its own in one step. Sampled all
// through the restart, the agent's rules are never seen half in place, and
// no request for a denied name reaches its server.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_harness.hpp"
#include "support/test_servers.hpp"
#include "util/command.hpp"

using namespace korvane::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kQueue = "4246";

// The lines of `iptables -S OUTPUT` that are the agent's, in order.
std::vector<std::string> agent_lines(const std::string& listing) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        for (const char* mark : {"--queue-num ", "0x4b41", "0x30000000", "0x40000000"})
            if (line.find(mark) != std::string::npos) {
                out.push_back(line);
                break;
            }
    return out;
}

TEST(RestartWindow, SigkillAndRestartLeaveNoMomentWithoutRules) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    AgentHarness h;
    auto why = h.start(std::string(R"(
default_policy = "allow"

[agent]
mode = "local"
backend = "nfqueue"
queue_num = )") + kQueue + R"(

[[rules]]
name = "no-blocked"
action = "deny"
destination_pattern = "blocked.test"
)");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(h.wait_for_log("NFQUEUE backend started", kStartStopBound)) << h.agent_log() << h.agent_stderr();

    std::vector<std::string> full;
    h.run_in_agent_netns([&] { full = agent_lines(korvane::run_command({"iptables", "-S", "OUTPUT"})->stdout_text); });
    ASSERT_GE(full.size(), 5u);

    std::atomic<bool> done{false};
    std::mutex mu;
    std::map<std::string, int> incomplete;  // a sample that is not the whole set, by its text
    int samples = 0, probes = 0, allowed_answers = 0;
    std::string last_allowed;
    std::thread sampler([&] {
        h.run_in_agent_netns([&] {
            while (!done) {
                auto r = korvane::run_command({"iptables", "-S", "OUTPUT"});
                if (!r || !r->success()) continue;
                auto lines = agent_lines(r->stdout_text);
                std::lock_guard lk(mu);
                ++samples;
                if (lines != full) {
                    std::string text;
                    for (const auto& l : lines) text += l + "\n";
                    ++incomplete[text];
                }
            }
        });
    });
    // Traffic all through: a denied request and an allowed one, over and over.
    std::thread prober([&] {
        h.run_in_agent_netns([&] {
            while (!done) {
                auto denied = korvane::test::tcp_exchange(kServerAddr, 80, korvane::test::http_request("blocked.test"), 300);
                auto allowed = korvane::test::tcp_exchange(kServerAddr, 80, korvane::test::http_request("allowed.test"), 300);
                std::lock_guard lk(mu);
                ++probes;
                if (allowed.received.find("200 OK") != std::string::npos) ++allowed_answers;
                last_allowed = std::to_string(allowed.connected) + " " + std::to_string(allowed.end_errno) + " " +
                               allowed.received.substr(0, 80) + " | denied: " + denied.received.substr(0, 80);
                (void)denied;
            }
        });
    });

    std::this_thread::sleep_for(1s);
    h.signal_agent(SIGKILL);
    auto killed = h.wait_for_exit(10s);
    EXPECT_TRUE(killed);
    std::this_thread::sleep_for(1s);  // nothing reads the queue meanwhile
    const bool restarted = h.restart_agent();
    const bool serving = restarted && h.wait_for_log("NFQUEUE backend started", kStartStopBound);
    std::this_thread::sleep_for(1s);
    done = true;
    sampler.join();
    prober.join();
    ASSERT_TRUE(serving) << h.agent_log() << h.agent_stderr();

    EXPECT_GT(samples, 20);
    EXPECT_GT(probes, 5);
    EXPECT_GT(allowed_answers, 0) << probes << " probes, the last: " << last_allowed << "\n" << h.agent_log();
    for (const auto& [text, n] : incomplete) ADD_FAILURE() << n << " sample(s) with the agent's rules as:\n" << text;
    std::ifstream log(h.dir() / "requests.log");
    std::string requests((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(requests.find("blocked.test"), std::string::npos) << requests;
    std::vector<std::string> after;
    h.run_in_agent_netns([&] { after = agent_lines(korvane::run_command({"iptables", "-S", "OUTPUT"})->stdout_text); });
    EXPECT_EQ(after, full);
}

}  // namespace
