// The agent as a user runs it, in local mode: allowed and denied traffic,
// the 403 page under the installed CA, SIGHUP, and a clean SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "e2e/agent_harness.hpp"

using namespace korvane;
using namespace korvane::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLocalConfig = R"(
default_policy = "allow"
rejection_message = "Blocked by the e2e policy."

[agent]
mode = "local"
log_level = "debug"
backend = "nfqueue"
queue_num = 4242

[[rules]]
name = "deny-blocked-name"
action = "deny"
destination_pattern = "blocked.test"
priority = 10

[[rules]]
name = "deny-ip-port"
action = "deny"
destination_pattern = "10.99.0.2"
port = 9000
priority = 10
)";

// Connects, sends a line that is not HTTP and prints what came back: "reset",
// "timeout", "closed" or "data:...".
constexpr const char* kRawExchange = R"PY(
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
    s.sendall(b"ping\n")
    d = s.recv(100)
    print("data:" + repr(d) if d else "closed")
except (ConnectionResetError, ConnectionRefusedError):
    print("reset")
except socket.timeout:
    print("timeout")
)PY";

// Strips only trailing newlines and spaces. For example, "123\n" becomes "123".
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// What the agent namespace looks like before the agent runs: its rule lists
// are compared with the same listing after the agent stopped.
struct HostState {
    // These hold the IPv4 and IPv6 filter tables, the IPv4 nat table and the IPv4 addresses of lo,
    // each as its command's stdout.
    std::string filter4, filter6, nat4, lo;
};

// Each listing runs inside the agent namespace. The same function captures the running state and
// the state after shutdown.
HostState host_state(const AgentHarness& h) {
    return {h.in_agent_ns({"iptables", "-S"}).out, h.in_agent_ns({"ip6tables", "-S"}).out,
            h.in_agent_ns({"iptables", "-t", "nat", "-S"}).out, h.in_agent_ns({"ip", "-4", "addr", "show", "dev", "lo"}).out};
}

bool backend_missing(const AgentHarness& h) {
    return h.agent_stderr().find("is not built into this agent") != std::string::npos;
}

TEST(EndToEnd, LocalModeAllowsDeniesReloadsAndCleansUp) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    AgentHarness h;
    // The empty namespace, before the agent runs (taken as soon as it exists).
    if (auto why = h.start(kLocalConfig); !why.empty()) GTEST_SKIP() << why;

    bool serving = h.wait_for_log("NFQUEUE backend started", kStartStopBound);
    if (!serving && backend_missing(h)) GTEST_SKIP() << "waits on the nfqueue backend: " << h.agent_stderr();
    ASSERT_TRUE(serving) << h.agent_log() << h.agent_stderr();
    ASSERT_TRUE(h.wait_for_log("DNS blocking enabled: redirect_ip=127.127.127.127")) << h.agent_log();

    {
        SCOPED_TRACE("pidfile names the agent");
        // Both files are read inside the agent's PID namespace. The pidfile must hold the agent's
        // PID there, followed by exactly one newline.
        auto pid = h.in_agent_pid_ns({"cat", "/run/korvane-agent.pid"});
        auto nspid = h.in_agent_pid_ns({"cat", std::string(h.dir() / "agent.nspid")});
        EXPECT_EQ(pid.out, trim(nspid.out) + "\n");
    }
    {
        SCOPED_TRACE("a second agent refuses to start");
        // A second start with the same config must exit with status 1 and leave the first agent
        // running.
        auto second = h.in_agent_pid_ns({KORVANE_AGENT_BIN, "-c", std::string(h.dir() / "config.toml"), "start"});
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("Another korvane-agent is already running"), std::string::npos) << second.err;
        EXPECT_TRUE(h.agent_alive());
    }
    {
        SCOPED_TRACE("allowed HTTPS site is reached");
        auto r = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "https://allowed.test/"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "hello from allowed.test on port 443\n");
    }
    {
        SCOPED_TRACE("denied name: redirect address from DNS");
        auto r = h.in_agent_ns({"dig", "+short", "+time=5", "+tries=1", "@10.99.0.2", "blocked.test", "A"});
        EXPECT_EQ(r.out, "127.127.127.127\n") << r.err;
        auto allowed = h.in_agent_ns({"dig", "+short", "+time=5", "+tries=1", "@10.99.0.2", "allowed.test", "A"});
        EXPECT_EQ(allowed.out, "10.99.0.2\n") << allowed.err;
    }
    {
        SCOPED_TRACE("denied name over HTTPS: the 403 page under the installed CA");
        // The system trust store of the namespace, as any program uses it.
        auto r = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "-w", "\n%{http_code}", "https://blocked.test/"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Blocked by the e2e policy.\n403");
        // Only the CA the agent installed: the certificate names the host and
        // is signed by that CA.
        auto pinned = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "--cacert", "/etc/korvane/ca.pem", "-o",
                                     "/dev/null", "-w", "%{http_code}", "https://blocked.test/some/path"});
        EXPECT_EQ(pinned.status, 0) << pinned.err;
        EXPECT_EQ(pinned.out, "403");
        // Plain HTTP to the denied name gets the same page and code.
        auto http = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "-w", "\n%{http_code}", "http://blocked.test/"});
        EXPECT_EQ(http.out, "Blocked by the e2e policy.\n403") << http.err;
    }
    {
        SCOPED_TRACE("denied IP connection is reset");
        // Not HTTP, so the connection is named by its address alone.
        auto start = std::chrono::steady_clock::now();
        auto r = h.in_agent_ns({"/usr/bin/python3", "-c", kRawExchange, "10.99.0.2", "9000"});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.out, "reset\n") << r.err;
        EXPECT_LT(took, 5s) << "a reset, not a silent drop";
        auto other_port = h.in_agent_ns({"/usr/bin/python3", "-c", kRawExchange, "10.99.0.2", "80"});
        // rfind with position 0 tests for the prefix "data:". Port 80 on the same address got a
        // reply.
        EXPECT_EQ(other_port.out.rfind("data:", 0), 0u) << "only port 9000 is denied: " << other_port.out << other_port.err;
    }
    {
        SCOPED_TRACE("SIGHUP keeps it running");
        h.signal_agent(SIGHUP);
        // SIGHUP reloads only the fs_lsm rules. The 300 ms pause below gives a crash time to show
        // before the liveness check.
        EXPECT_TRUE(h.wait_for_log("SIGHUP received — triggering fs_lsm rule reload (network backend rules unchanged)"));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(h.agent_alive());
        auto r = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "https://allowed.test/"});
        EXPECT_EQ(r.out, "hello from allowed.test on port 443\n") << r.err;
    }

    // The body of the installed CA certificate (its PEM without the armour).
    std::string ca_body;
    {
        std::string pem = h.in_agent_ns({"cat", "/etc/korvane/ca.pem"}).out;
        // b finds the "-----\n" that closes the BEGIN line, so b + 6 is the first character of the
        // base64 body. At most 200 characters are taken, stopping before the END line.
        auto b = pem.find("-----\n");
        auto e = pem.find("\n-----END");
        ASSERT_TRUE(b != std::string::npos && e != std::string::npos) << pem;
        ca_body = pem.substr(b + 6, std::min<std::size_t>(e - b - 6, 200));
        EXPECT_NE(h.in_agent_ns({"cat", "/etc/ssl/certs/ca-certificates.crt"}).out.find(ca_body), std::string::npos)
            << "the agent's CA is in the system bundle while it runs";
    }

    // These checks show that the NFQUEUE rule, the DNAT to the redirect address and the loopback
    // address all exist while the agent runs. The checks after shutdown then prove they were
    // removed.
    const HostState running = host_state(h);
    EXPECT_NE(running.filter4.find("NFQUEUE"), std::string::npos) << running.filter4;
    EXPECT_NE(running.nat4.find("--to-destination 127.127.127.127:"), std::string::npos) << running.nat4;
    EXPECT_NE(running.lo.find("127.127.127.127/32"), std::string::npos) << running.lo;

    {
        SCOPED_TRACE("SIGTERM removes everything and logs the statistics");
        h.signal_agent(SIGTERM);
        auto rc = h.wait_for_exit(kStartStopBound);
        ASSERT_TRUE(rc) << "agent did not stop: " << h.agent_log();
        EXPECT_EQ(*rc, 0) << h.agent_stderr();
        std::string log = h.agent_log();
        EXPECT_NE(log.find("Received shutdown signal"), std::string::npos);
        std::smatch m;
        // Group 1 is packets processed, group 2 is allowed and group 3 is dropped. Only groups 1
        // and 3 are checked.
        std::regex stats(R"(Agent stopped\. Stats: (\d+) packets processed, (\d+) allowed, (\d+) dropped)");
        ASSERT_TRUE(std::regex_search(log, m, stats)) << log;
        EXPECT_GT(std::stoull(m[1]), 0u);
        EXPECT_GT(std::stoull(m[3]), 0u) << "the reset connection and the redirected query were dropped";

        const HostState after = host_state(h);
        // After shutdown both filter tables must be back at exactly their three default ACCEPT
        // policies.
        EXPECT_EQ(after.filter4, "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
        EXPECT_EQ(after.filter6, "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
        EXPECT_EQ(after.nat4.find("DNAT"), std::string::npos) << after.nat4;
        EXPECT_EQ(after.lo.find("127.127.127.127"), std::string::npos) << after.lo;
        // The shutdown must also remove the agent's CA files, its CA from the system bundle, and
        // the pidfile.
        EXPECT_NE(h.in_agent_ns({"test", "-e", "/etc/korvane/ca.pem"}).status, 0) << "CA copy removed";
        EXPECT_NE(h.in_agent_ns({"test", "-e", "/usr/local/share/ca-certificates/korvane-ca.crt"}).status, 0);
        auto bundle = h.in_agent_ns({"cat", "/etc/ssl/certs/ca-certificates.crt"}).out;
        EXPECT_EQ(bundle.find(ca_body), std::string::npos) << "the agent's CA left the system bundle";
        EXPECT_NE(h.in_agent_ns({"test", "-e", "/run/korvane-agent.pid"}).status, 0) << "pidfile removed";
    }
}

}  // namespace
