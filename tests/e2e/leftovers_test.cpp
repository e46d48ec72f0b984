// A run killed with SIGKILL leaves its rules, alias, classifier and CA in
// place; the next start removes them, and its own stop (through `stop`, found
// by the pidfile since options come before `start`) leaves the host exactly
// as it was before the first start. An administrator's own alias and clsact
// hook survive all of it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/agent_harness.hpp"

using namespace korvane::e2e;
using namespace std::chrono_literals;

namespace {

// What the agent may touch on the host, as the tools show it.
std::string host_state(const AgentHarness& h) {
    const std::vector<std::vector<std::string>> commands = {
        {"iptables", "-S"},
        {"ip6tables", "-S"},
        {"iptables", "-t", "nat", "-S"},
        {"tc", "qdisc", "show", "dev", "kva0"},
        {"tc", "filter", "show", "dev", "kva0", "egress"},
        {"tc", "filter", "show", "dev", "kva0", "ingress"},
        {"ip", "addr", "show", "lo"},
        {"/bin/sh", "-c",
         // What the folders hold: /etc/korvane itself stays once made.
         "find /usr/local/share/ca-certificates /usr/share/ca-certificates /etc/ssl/certs /etc/korvane "
         "-mindepth 1 -printf '%p %l\\n' 2>/dev/null | sort; sha256sum /etc/ssl/certs/ca-certificates.crt /etc/ca-certificates.conf"},
    };
    std::string out;
    for (const auto& cmd : commands) {
        auto r = h.in_agent_ns(cmd);
        out += "$";
        for (const auto& w : cmd) out += " " + w;
        out += "\n" + r.out + r.err;
    }
    return out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

struct Case {
    const char* backend;
    const char* serving_line;
    bool admin_hook;  // the administrator's clsact hook (with a filter) on the agent's interface
};

class Leftovers : public ::testing::TestWithParam<Case> {};

TEST_P(Leftovers, KillRestartAndStopLeaveTheHostAsBefore) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const Case& c = GetParam();
    AgentHarness h;
    std::string before;
    auto why = h.start_with(
        [&] {
            return std::string(R"(
[agent]
mode = "local"
log_level = "debug"
backend = ")") + c.backend + R"("
queue_num = 4245

default_policy = "allow"

[[rules]]
name = "no-blocked"
action = "deny"
destination_pattern = "blocked.test"
)";
        },
        [&] {
            auto must = [&](std::vector<std::string> argv) {
                auto r = h.in_agent_ns(argv);
                ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
            };
            must({"ip", "addr", "add", "127.55.0.1/32", "dev", "lo"});
            if (c.admin_hook) {
                must({"tc", "qdisc", "add", "dev", "kva0", "clsact"});
                // A classic filter that never matches: present, without effect.
                must({"tc", "filter", "add", "dev", "kva0", "egress", "prio", "1", "handle", "1", "bpf", "bytecode",
                      "1,6 0 0 0,"});
            }
            before = host_state(h);
        });
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before.find("127.55.0.1/32"), std::string::npos) << before;

    auto serving = [&] {
        return h.wait_for_log(c.serving_line, kStartStopBound) && h.wait_for_log("DNS blocking enabled", kStartStopBound);
    };
    bool up = serving();
    if (!up && h.agent_stderr().find("is not built into this agent") != std::string::npos)
        GTEST_SKIP() << h.agent_stderr();
    ASSERT_TRUE(up) << h.agent_log() << h.agent_stderr();
    const std::string installed = host_state(h);
    EXPECT_NE(installed.find("lo:korvane"), std::string::npos) << installed;
    if (std::string(c.backend) == "ebpf") EXPECT_NE(installed.find("korvane_egress"), std::string::npos) << installed;

    h.signal_agent(SIGKILL);
    auto killed = h.wait_for_exit(10s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, 128 + SIGKILL);
    EXPECT_EQ(host_state(h), installed) << "SIGKILL leaves everything in place";

    ASSERT_TRUE(h.restart_agent());
    ASSERT_TRUE(serving()) << h.agent_log() << h.agent_stderr();
    const std::string log = h.agent_log();
    EXPECT_NE(log.find("Removed loopback alias 127.127.127.127/32 left by an earlier run"), std::string::npos) << log;
    EXPECT_NE(log.find("Removed Korvane CA left by an earlier run"), std::string::npos) << log;
    if (std::string(c.backend) == "ebpf")
        EXPECT_NE(log.find("Removed 1 egress classifier filter(s) left by an earlier run"), std::string::npos) << log;
    // The restart replaced the earlier run's state instead of adding to it.
    const std::string second = host_state(h);
    EXPECT_EQ(count(second, "lo:korvane"), 1u) << second;
    EXPECT_EQ(count(second, "--dport 443 -j DNAT"), 1u) << second;
    EXPECT_EQ(count(second, "name korvane_egress"), std::string(c.backend) == "ebpf" ? 1u : 0u) << second;
    EXPECT_EQ(count(second, "NFQUEUE"), count(installed, "NFQUEUE")) << second;

    // Started with options before `start`: stop and status find it by the pidfile.
    const std::string pid = [&] {
        std::string t = read_file(h.dir() / "agent.nspid");
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    }();
    auto status = h.in_agent_pid_ns({KORVANE_AGENT_BIN, "status"});
    EXPECT_EQ(status.out.rfind("Korvane Agent is running (PID: " + pid + ")\n", 0), 0u) << status.out << status.err;
    auto stop = h.in_agent_pid_ns({KORVANE_AGENT_BIN, "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "Sent SIGTERM to korvane-agent (pid " + pid + ")\n");
    auto rc = h.wait_for_exit(kStartStopBound);
    ASSERT_TRUE(rc) << h.agent_log();
    EXPECT_EQ(*rc, 0) << h.agent_stderr();

    EXPECT_EQ(host_state(h), before);
    auto again = h.in_agent_pid_ns({KORVANE_AGENT_BIN, "stop"});
    EXPECT_EQ(again.out, "Korvane Agent is not running\n");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(h.in_agent_pid_ns({KORVANE_AGENT_BIN, "status"}).out, "Korvane Agent is not running\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, Leftovers,
                         ::testing::Values(Case{"nfqueue", "NFQUEUE backend started", true},
                                           Case{"ebpf", "Hybrid eBPF+NFQUEUE backend started", true},
                                           Case{"ebpf", "Hybrid eBPF+NFQUEUE backend started", false}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.backend) + (i.param.admin_hook ? "_AdminHook" : "_OwnHook");
                         });

}  // namespace
