// The README's promise on the example configuration: started as shipped, the
// agent lets other sites through and answers example.org with its 403 page.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "e2e/agent_harness.hpp"

using namespace korvane::e2e;
using namespace std::chrono_literals;

namespace {

TEST(EndToEnd, ExampleConfigurationAllowsAndDenies) {
    if (auto why = e2e_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    std::ifstream in(KORVANE_SOURCE_DIR "/examples/config.toml");
    std::stringstream config;
    config << in.rdbuf();
    AgentHarness h;
    if (auto why = h.start(config.str()); !why.empty()) GTEST_SKIP() << why;
    bool serving = h.wait_for_log("NFQUEUE backend started", kStartStopBound);
    if (!serving && h.agent_stderr().find("is not built into this agent") != std::string::npos)
        GTEST_SKIP() << "waits on the nfqueue backend: " << h.agent_stderr();
    ASSERT_TRUE(serving) << h.agent_log() << h.agent_stderr();
    ASSERT_TRUE(h.wait_for_log("DNS blocking enabled")) << h.agent_log();

    auto allowed = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "https://allowed.test/"});
    EXPECT_EQ(allowed.out, "hello from allowed.test on port 443\n") << allowed.err;

    // The commands the README shows.
    for (const char* url : {"https://example.org", "https://www.example.org/"}) {
        SCOPED_TRACE(url);
        auto denied = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "-w", "\n%{http_code}", url});
        EXPECT_EQ(denied.status, 0) << denied.err;
        EXPECT_EQ(denied.out, "Blocked by korvane-agent (example configuration)\n403");
    }
    // A name redirected by DNS reaches the local server, which answers with
    // the configuration's message whatever rule denied the name.
    auto plain = h.in_agent_ns({"curl", "-sS", "--max-time", "15", "-w", "\n%{http_code}", "http://example.net"});
    EXPECT_EQ(plain.out, "Blocked by korvane-agent (example configuration)\n403") << plain.err;

    h.signal_agent(SIGINT);
    auto rc = h.wait_for_exit(kStartStopBound);
    ASSERT_TRUE(rc) << h.agent_log();
    EXPECT_EQ(*rc, 0) << h.agent_stderr();
    EXPECT_TRUE(h.wait_for_log("Agent stopped. Stats: ", 1s)) << h.agent_log();
}

}  // namespace
