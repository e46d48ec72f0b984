// The harness itself: one agent start and stop inside it, on a machine
// without /etc/korvane, leaves the machine's own trust stores, dpkg database
// and /etc as they were, and the agent makes its CA folder itself.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/agent_harness.hpp"
#include "support/host_guard.hpp"

using namespace korvane;
using namespace korvane::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kConfig = R"(
default_policy = "allow"

[agent]
mode = "local"
backend = "nfqueue"
queue_num = 4243
)";

TEST(EndToEnd, HarnessLeavesTheMachineAlone) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const auto before = test::HostSnapshot::take();
    {
        AgentHarness h;
        if (auto why = h.start(kConfig); !why.empty()) GTEST_SKIP() << why;
        bool serving = h.wait_for_log("NFQUEUE backend started", kStartStopBound);
        if (!serving && h.agent_stderr().find("is not built into this agent") != std::string::npos)
            GTEST_SKIP() << "waits on the nfqueue backend: " << h.agent_stderr();
        ASSERT_TRUE(serving) << h.agent_log() << h.agent_stderr();
        ASSERT_TRUE(h.wait_for_log("DNS blocking enabled")) << h.agent_log();

        EXPECT_EQ(h.agent_log().find("Failed to write CA PEM"), std::string::npos) << h.agent_log();
        EXPECT_EQ(h.in_agent_ns({"stat", "-c", "%F %a %U:%G", "/etc/korvane"}).out, "directory 755 root:root\n");
        EXPECT_EQ(h.in_agent_ns({"openssl", "x509", "-noout", "-in", "/etc/korvane/ca.pem"}).status, 0);

        h.signal_agent(SIGTERM);
        auto rc = h.wait_for_exit(kStartStopBound);
        ASSERT_TRUE(rc) << h.agent_log();
        EXPECT_EQ(*rc, 0) << h.agent_stderr();
        EXPECT_NE(h.in_agent_ns({"test", "-e", "/etc/korvane/ca.pem"}).status, 0) << "CA copy removed";
        EXPECT_EQ(h.in_agent_ns({"test", "-d", "/etc/korvane"}).status, 0) << "its folder stays";
    }
    EXPECT_EQ(test::HostSnapshot::take().changes_since(before), std::vector<std::string>{});
}

}  // namespace
