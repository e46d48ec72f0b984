// The per-connection decision flow against a scripted rule engine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "backend/mod/decision.hpp"
#include "util/log.hpp"

using namespace korvane::backend;
using korvane::Policy;
using korvane::protocol::ConnectionInfo;
using korvane::protocol::IpAddr;

namespace {

// One record per client call, so tests can check the order of the calls and the arguments they
// received.
struct Call {
    std::string what, destination;
    std::optional<std::uint16_t> port;
    std::string protocol;
};

// A scripted DecisionClient. The public fields set what each check returns, and every call except
// check_dns_redirect is logged in calls. request_access returns the "Connection lost" error unless
// answer is set.
class FakeClient : public DecisionClient {
public:
    bool rules = true;
    bool ws = false;
    // Going by the tests below, the three fields are the rule name, the rejection message and
    // whether it is allowed.
    RuleDecision access{std::nullopt, std::nullopt, true};
    RuleDecision dns{std::nullopt, std::nullopt, true};
    korvane::Expected<ServiceDecision, AccessRequestError> answer = korvane::Unexpected(AccessRequestError{"Connection lost"});
    std::vector<Call> calls;

    bool has_cached_rules() override { return rules; }
    std::optional<RuleDecision> check_access(std::string_view d, std::optional<std::uint16_t> p,
                                             std::string_view proto, korvane::Scripts) override {
        calls.push_back({"check_access", std::string(d), p, std::string(proto)});
        return access;
    }
    std::optional<RuleDecision> check_dns_query(std::string_view domain, korvane::Scripts) override {
        calls.push_back({"check_dns_query", std::string(domain), std::nullopt, ""});
        return dns;
    }
    std::optional<bool> check_dns_redirect(std::string_view, korvane::Scripts) override { return false; }
    bool has_ws_url() const override { return ws; }
    asio::awaitable<korvane::Expected<ServiceDecision, AccessRequestError>> request_access(
        std::string d, std::optional<std::uint16_t> p, std::string proto) override {
        calls.push_back({"request_access", d, p, proto});
        co_return answer;
    }
};

// Captures the decision flow's log lines.
struct LogCapture {
    std::ostringstream out;
    // Adds an ostream sink to the shared "backend" logger at debug level with the pattern "%l %v",
    // so captured lines read as level then message. The destructor removes the sink before out is
    // destroyed.
    std::shared_ptr<spdlog::logger> logger = korvane::log::get("backend");
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    LogCapture() {
        sink->set_pattern("%l %v");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }
    ~LogCapture() { std::erase(logger->sinks(), sink); }
    std::string text() const { return out.str(); }
};

Decision decide(const ConnectionInfo& info, FakeClient& client, Policy fallback) {
    asio::io_context io;
    auto f = asio::co_spawn(io, finish_decision(info, client, fallback, DecisionStep{}), asio::use_future);
    io.run();
    return f.get();
}

ConnectionInfo conn(std::optional<std::string> domain, std::string_view protocol, std::uint16_t port) {
    return ConnectionInfo{std::move(domain), protocol, port, IpAddr::v4(203, 0, 113, 9)};
}

}  // namespace

// Without cached rules the result is the fallback with no message. Neither a rule check nor an
// access request happens, even with a WebSocket, and a warning is logged for both policies.
TEST(DecideConnection, FallbackPolicyBeforeRules) {
    for (Policy p : {Policy::Allow, Policy::Deny}) {
        LogCapture log;
        FakeClient c;
        c.rules = false;
        c.ws = true;
        auto d = decide(conn("api.example", "https", 443), c, p);
        EXPECT_EQ(d.allowed, p == Policy::Allow);
        EXPECT_FALSE(d.rejection_message);
        EXPECT_TRUE(c.calls.empty());  // no rule check, no access request
        EXPECT_NE(log.text().find(std::string(p == Policy::Allow ? "warning ALLOW" : "warning DENY") +
                                  " (fallback): api.example port 443 (no rules cached)"),
                  std::string::npos)
            << log.text();
    }
}

TEST(DecideConnection, DnsQueriesGoThroughTheDnsCheck) {
    FakeClient c;
    c.dns = {std::string("no-dns"), std::string("dns blocked"), false};
    // A DNS query with a name goes only to check_dns_query, and the name is passed with its case
    // unchanged.
    auto d = decide(conn("Tracker.Example", "dns", 53), c, Policy::Allow);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.rejection_message, "dns blocked");
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].what, "check_dns_query");
    EXPECT_EQ(c.calls[0].destination, "Tracker.Example");

    // Without a name the resolver's address is checked with port 53.
    FakeClient c2;
    // With no name, the address text is checked through check_access on port 53 with protocol
    // "dns".
    decide(conn(std::nullopt, "dns", 53), c2, Policy::Deny);
    ASSERT_EQ(c2.calls.size(), 1u);
    EXPECT_EQ(c2.calls[0].what, "check_access");
    EXPECT_EQ(c2.calls[0].destination, "203.0.113.9");
    EXPECT_EQ(c2.calls[0].port, 53);
    EXPECT_EQ(c2.calls[0].protocol, "dns");
}

// Without a WebSocket a rule's deny is final and takes the rule's message. A deny is logged at
// info and an allow at debug. The rule name appears as Some("…") with inner quotes escaped, or as
// None.
TEST(DecideConnection, LocalModeDenyAndAllow) {
    LogCapture log;
    FakeClient c;
    c.access = {std::string("block \"x\""), std::string("Go away"), false};
    auto d = decide(conn("x.example", "http", 80), c, Policy::Allow);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.rejection_message, "Go away");
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].port, 80);
    EXPECT_EQ(c.calls[0].protocol, "http");
    EXPECT_NE(log.text().find("info DENY: x.example port 80 protocol http (rule: Some(\"block \\\"x\\\"\"))"),
              std::string::npos)
        << log.text();

    c.access = {std::nullopt, std::nullopt, false};
    decide(conn(std::nullopt, "tcp", 22), c, Policy::Allow);
    EXPECT_NE(log.text().find("DENY: 203.0.113.9 port 22 protocol tcp (rule: None)"), std::string::npos);

    c.access = {std::string("ok"), std::nullopt, true};
    auto a = decide(conn("y.example", "https", 443), c, Policy::Deny);
    EXPECT_TRUE(a.allowed);
    EXPECT_FALSE(a.rejection_message);
    EXPECT_NE(log.text().find("debug ALLOW: y.example port 443 protocol https (rule: Some(\"ok\"))"),
              std::string::npos);
}

// A denying rule with a WebSocket logs "requesting approval" and then asks the service. An
// approval allows with no message, even if the service gave a reason. A denial with a reason uses
// that reason as the message and log suffix. A denial without one keeps the rule's message, and
// the trailing "\n" proves no suffix follows. A failed request keeps the rule's message and logs
// at debug.
TEST(DecideConnection, AccessRequests) {
    struct Case {
        korvane::Expected<ServiceDecision, AccessRequestError> answer;
        bool allowed;
        std::optional<std::string> message;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {ServiceDecision{true, std::string("fine")}, true, std::nullopt,
         "info ALLOW (approved via WS): z.example port 443 protocol https"},
        {ServiceDecision{false, std::string("not today")}, false, std::string("not today"),
         "info DENY (denied via WS): z.example port 443 protocol https reason: not today"},
        {ServiceDecision{false, std::nullopt}, false, std::string("rule says no"),
         "info DENY (denied via WS): z.example port 443 protocol https\n"},
        {korvane::Unexpected(AccessRequestError{"Access request timed out"}), false, std::string("rule says no"),
         "debug DENY (access request failed: Access request timed out): z.example port 443 protocol https"},
        {korvane::Unexpected(AccessRequestError{"Connection lost"}), false, std::string("rule says no"),
         "debug DENY (access request failed: Connection lost): z.example port 443 protocol https"},
    };
    for (const auto& k : cases) {
        LogCapture log;
        FakeClient c;
        c.ws = true;
        c.access = {std::string("r"), std::string("rule says no"), false};
        c.answer = k.answer;
        auto d = decide(conn("z.example", "https", 443), c, Policy::Allow);
        EXPECT_EQ(d.allowed, k.allowed) << k.log_line;
        EXPECT_EQ(d.rejection_message, k.message) << k.log_line;
        // Exactly two calls: the rule check first, then the access request with the same
        // destination, port and protocol.
        ASSERT_EQ(c.calls.size(), 2u);
        EXPECT_EQ(c.calls[1].what, "request_access");
        EXPECT_EQ(c.calls[1].destination, "z.example");
        EXPECT_EQ(c.calls[1].port, 443);
        EXPECT_EQ(c.calls[1].protocol, "https");
        EXPECT_NE(log.text().find("info DENY (requesting approval): z.example port 443 protocol https (rule: "
                                  "Some(\"r\"))"),
                  std::string::npos);
        EXPECT_NE(log.text().find(k.log_line), std::string::npos) << log.text();
    }
}

// CR and LF in a name from a packet are written as \r and \n, so the name cannot start a forged
// log line.
TEST(DecideConnection, NamesFromPacketsAreEscapedInLogs) {
    LogCapture log;
    FakeClient c;
    c.access = {std::nullopt, std::nullopt, false};
    decide(conn("evil\r\nINFO forged", "http", 80), c, Policy::Allow);
    EXPECT_NE(log.text().find("DENY: evil\\r\\nINFO forged port 80"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("\nINFO forged"), std::string::npos);
}

TEST(DecideConnection, ReasonSuffixAndRuleDebug) {
    EXPECT_EQ(format_reason_suffix(std::string("x")), " reason: x");
    EXPECT_EQ(format_reason_suffix(std::nullopt), std::nullopt);
    EXPECT_EQ(format_rule_debug(std::nullopt), "None");
    // A backslash is doubled and a newline becomes \n inside the quotes.
    EXPECT_EQ(format_rule_debug(std::string("a\\b\n")), "Some(\"a\\\\b\\n\")");
}
