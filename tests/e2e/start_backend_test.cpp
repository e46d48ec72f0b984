// The agent in backend mode against the fake central service: rules from the
// WebSocket session, a denied connection that waits for an access request the
// service approves, and a session the service drops under default deny.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/agent_harness.hpp"
#include "support/fake_central.hpp"

using namespace korvane;
using namespace korvane::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs the service in the agent namespace with two rules, allowed.test at priority 10 and UDP port
// 53 to any destination at priority 5. Its access replies stay pending for 1500 ms and then
// approve. The test checks three things: an unnamed destination is held until approved, a named
// one passes at once, and SIGTERM leaves only the three default ACCEPT policies in the filter
// table.
TEST(EndToEnd, BackendModeApprovesAWaitingConnection) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    AgentHarness h;
    std::unique_ptr<korvane::testing::FakeCentralService> central;
    // The lambda creates the service, trusts its CA and returns the agent's TOML config. A
    // non-empty result from start_with is a reason to skip the test.
    auto why = h.start_with([&] {
        // The service listens on the agent namespace's own loopback, as a
        // local central service would.
        h.run_in_agent_netns([&] { central = std::make_unique<korvane::testing::FakeCentralService>(); });
        // The service's CA is added to the agent's trust store, so the agent's TLS connections to
        // base_url and ws_url can verify.
        h.trust("fake-central-ca", central->ca_pem());
        json agent_info = korvane::testing::FakeCentralService::default_agent_info();
        agent_info["rejection_message"] = "Ask the central service first.";
        // allow-dns lets UDP port 53 through to any destination. Look-ups of the test names are
        // therefore decided by this rule, not by the deny fallback.
        central->set_auth_ok(agent_info,
                             json::array({{{"name", "allow-allowed"},
                                           {"action", "allow"},
                                           {"destination_pattern", "allowed.test"},
                                           {"priority", 10}},
                                          {{"name", "allow-dns"},
                                           {"action", "allow"},
                                           {"destination_pattern", "*"},
                                           {"port", 53},
                                           {"protocol", "udp"},
                                           {"priority", 5}}}));
        korvane::testing::AccessReplyPlan plan;
        plan.mode = korvane::testing::AccessReplyPlan::Mode::PendingThenApprove;
        // The held connection's duration is checked against this delay below. It must take at
        // least 1400 ms, which leaves a 100 ms margin under the 1500 ms.
        plan.decision_delay = 1500ms;
        central->set_access_reply(plan);
        // queue_num 4243 differs from the 4242 and 4244 that the other tests use.
        // access_request_timeout_secs of 20 leaves room for the 1.5 s decision, and curl's
        // --max-time below matches it.
        return std::string(R"(
[agent]
mode = "backend"
log_level = "debug"
backend = "nfqueue"
queue_num = 4243

[agent.dns_blocking]
enabled = false

[korvane]
api_key = "e2e-api-key"
url = ")") + central->base_url() + R"("
ws_url = ")" + central->ws_url() + R"("
timeout_secs = 5
access_request_timeout_secs = 20
fallback_policy = "deny"
)";
    });
    if (!why.empty()) GTEST_SKIP() << why;

    // An agent built without the nfqueue backend reports that in stderr, and the test skips. Any
    // other failure to start is fatal.
    bool serving = h.wait_for_log("NFQUEUE backend started", kStartStopBound);
    if (!serving && h.agent_stderr().find("is not built into this agent") != std::string::npos)
        GTEST_SKIP() << "waits on the nfqueue backend: " << h.agent_stderr();
    ASSERT_TRUE(serving) << h.agent_log() << h.agent_stderr();
    // The rules come over the session, and only 1 s more is allowed once the backend has started.
    EXPECT_TRUE(h.wait_for_log("WebSocket connected, rules received", 1s)) << h.agent_log();

    // approved.test has an address of its own (verdicts are cached by address
    // and port), so its connection is decided by its name.
    {
        SCOPED_TRACE("a denied connection waits for the approved access request");
        auto start = std::chrono::steady_clock::now();
        auto r = h.in_agent_ns({"curl", "-sS", "--max-time", "20", "https://approved.test/"});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.out, "hello from approved.test on port 443\n") << r.err << h.agent_log();
        // A lower bound on the time shows the connection was held until the service decided. An
        // immediate allow would fail this check.
        EXPECT_GE(took, 1400ms) << "the connection was held until the decision";
        // The access request the agent sent must name approved.test. The request is read from the
        // service's side, not from the agent's log.
        auto request = central->wait_for_message("access_request", 1, 5s);
        ASSERT_TRUE(request);
        EXPECT_NE(request->dump().find("approved.test"), std::string::npos) << request->dump();
    }

    {
        SCOPED_TRACE("a rule from the service allows");
        // allowed.test matches the priority-10 rule from the service, so it passes without an
        // access request.
        auto r = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "https://allowed.test/"});
        EXPECT_EQ(r.out, "hello from allowed.test on port 443\n") << r.err;
    }
    h.signal_agent(SIGTERM);
    auto rc = h.wait_for_exit(kStartStopBound);
    ASSERT_TRUE(rc) << h.agent_log();
    EXPECT_EQ(*rc, 0) << h.agent_stderr();
    // The shutdown log must report the packet statistics, and the filter table must be back at its
    // three default ACCEPT policies.
    EXPECT_TRUE(std::regex_search(h.agent_log(), std::regex(R"(Agent stopped\. Stats: \d+ packets processed)")));
    EXPECT_EQ(h.in_agent_ns({"iptables", "-S"}).out, "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
}

// The service is reached by a name that the namespace's DNS server answers,
// and no rule names it: the agent's look-ups of it must never be decided by
// its own rules (default deny would answer them with the redirect address).
TEST(EndToEnd, BackendModeReconnectsByNameUnderDefaultDeny) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    AgentHarness h;
    std::unique_ptr<korvane::testing::FakeCentralService> central;
    const json agent_info = korvane::testing::FakeCentralService::default_agent_info();  // default policy deny
    // Builds an allow rule at priority 10 for one destination pattern.
    auto rule = [](const char* name, const char* pattern) {
        return json{{"name", name}, {"action", "allow"}, {"destination_pattern", pattern}, {"priority", 10}};
    };
    auto why = h.start_with([&] {
        // The service runs on the server side at kServerAddr under the name central.test. The
        // agent must resolve that name through the namespace's DNS server to reach it.
        h.server().run([&] {
            korvane::testing::FakeCentralOptions opts;
            opts.address = kServerAddr;
            opts.host = "central.test";
            central = std::make_unique<korvane::testing::FakeCentralService>(opts);
        });
        h.trust("fake-central-ca", central->ca_pem());
        // The first session allows only allowed.test, so blocked.test falls to default deny.
        central->set_auth_ok(agent_info, json::array({rule("allow-allowed", "allowed.test")}));
        korvane::testing::AccessReplyPlan refuse;
        // Refusing every access request means blocked.test can only succeed later through the
        // second session's rule.
        refuse.mode = korvane::testing::AccessReplyPlan::Mode::Refuse;
        central->set_access_reply(refuse);
        return std::string(R"(
[agent]
mode = "backend"
log_level = "debug"
backend = "nfqueue"
queue_num = 4244

[korvane]
api_key = "e2e-api-key"
url = ")") + central->base_url() + R"("
ws_url = ")" + central->ws_url() + R"("
timeout_secs = 5
access_request_timeout_secs = 5
fallback_policy = "deny"
)";
    });
    if (!why.empty()) GTEST_SKIP() << why;
    // Confirms that the session URL uses the name. With an address instead, no look-up of
    // central.test would ever be made.
    ASSERT_NE(central->ws_url().find("wss://central.test:"), std::string::npos);

    bool serving = h.wait_for_log("NFQUEUE backend started", kStartStopBound);
    if (!serving && h.agent_stderr().find("is not built into this agent") != std::string::npos)
        GTEST_SKIP() << "waits on the nfqueue backend: " << h.agent_stderr();
    ASSERT_TRUE(serving) << h.agent_log() << h.agent_stderr();
    ASSERT_TRUE(h.wait_for_log("WebSocket connected, rules received", 1s)) << h.agent_log();
    // DNS blocking is not disabled in this config. Its start must be awaited before the redirect
    // answers below mean anything.
    ASSERT_TRUE(h.wait_for_log("DNS blocking enabled", 10s)) << h.agent_log();

    auto fetch = [&](const char* url) {
        return h.in_agent_ns({"curl", "-sS", "--max-time", "10", url}).out;
    };
    EXPECT_EQ(fetch("https://allowed.test/"), "hello from allowed.test on port 443\n");
    EXPECT_EQ(fetch("https://blocked.test/").find("hello from"), std::string::npos)
        << "blocked.test is denied by the first session's rules";

    // The next session brings a rule for blocked.test; the service drops the first one.
    central->set_auth_ok(agent_info,
                         json::array({rule("allow-allowed", "allowed.test"), rule("allow-blocked", "blocked.test")}));
    central->drop();
    // The second auth message shows the agent reconnected after the drop.
    ASSERT_TRUE(central->wait_for_message("auth", 2, 15s)) << h.agent_log();
    auto authenticated_twice = [&] {
        const std::string log = h.agent_log();
        auto first = log.find("WebSocket authenticated successfully");
        return first != std::string::npos &&
               log.find("WebSocket authenticated successfully", first + 1) != std::string::npos;
    };
    // Polls at most 100 times at 100 ms intervals, for 10 s in all, until the log has two
    // authentication lines.
    for (int i = 0; i < 100 && !authenticated_twice(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(authenticated_twice()) << h.agent_log();
    // No DNS redirect for central.test may be logged: its look-up must not have been answered by
    // the agent's own rules.
    EXPECT_EQ(h.agent_log().find("DNS redirect: central.test"), std::string::npos) << h.agent_log();

    // blocked.test now passes, which proves the second session's rules replaced the first ones.
    EXPECT_EQ(fetch("https://blocked.test/"), "hello from blocked.test on port 443\n") << h.agent_log();

    h.signal_agent(SIGTERM);
    auto rc = h.wait_for_exit(kStartStopBound);
    ASSERT_TRUE(rc) << h.agent_log();
    EXPECT_EQ(*rc, 0) << h.agent_stderr();
}

}  // namespace
