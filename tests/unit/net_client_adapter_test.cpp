// The decision flow and the DNS redirect check over a real local-mode client.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/mod/client_adapter.hpp"

using namespace korvane;
using namespace korvane::backend;

namespace {

LocalRule rule(std::string name, Policy action, std::string pattern, std::int32_t priority,
               std::optional<std::uint16_t> port = std::nullopt, std::string protocol = "any") {
    LocalRule r;
    r.name = std::move(name);
    r.action = action;
    r.destination_pattern = std::move(pattern);
    r.priority = priority;
    r.port = port;
    r.protocol = std::move(protocol);
    return r;
}

template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

// The whole decision, as a task that may wait makes it.
Decision decide(const protocol::ConnectionInfo& info, DecisionClient& client, Policy fallback) {
    return run(finish_decision(info, client, fallback, DecisionStep{}));
}

}  // namespace

// "x.bad.example" matches both "dns ok" (priority 100, port 53, UDP) and "bad" (priority 50). The
// expected true shows that the redirect check does not let the higher-priority port-53 allow cover
// a name that a deny rule names. "other.example" matches neither name rule, so the Allow default
// applies.
TEST(DnsRedirectCheck, BlanketDnsAllowDoesNotExemptDeniedNames) {
    auto client = KorvaneClient::new_local_only(
        {rule("dns ok", Policy::Allow, "*", 100, 53, "UDP"), rule("bad", Policy::Deny, "*.bad.example", 50),
         rule("good", Policy::Allow, "good.example", 10)},
        Policy::Allow, std::nullopt);
    auto dc = make_decision_client(client);
    EXPECT_EQ(dc->check_dns_redirect("x.bad.example", Scripts::Run), true);
    EXPECT_EQ(dc->check_dns_redirect("good.example", Scripts::Run), false);
    EXPECT_EQ(dc->check_dns_redirect("other.example", Scripts::Run), false);  // default allow

    // A port-53 allow rule for TCP, or on another port, still decides.
    auto tcp = KorvaneClient::new_local_only({rule("tcp dns", Policy::Allow, "*", 100, 53, "tcp")}, Policy::Deny,
                                             std::nullopt);
    // The only rule here allows port 53 over "tcp" and the default is Deny. The false result shows
    // that this rule is still applied to the name. With no rules at all, the Deny default makes
    // the check true.
    EXPECT_FALSE(dns_redirect_denied(tcp->rule_snapshot().get(), "any.example"));
    auto deny_default = KorvaneClient::new_local_only({}, Policy::Deny, std::nullopt);
    EXPECT_TRUE(dns_redirect_denied(deny_default->rule_snapshot().get(), "any.example"));
    // With no rule snapshot there is nothing to deny by, so a null snapshot answers false.
    EXPECT_FALSE(dns_redirect_denied(nullptr, "any.example"));
}

// The rules give three outcomes. d1 is denied by "no tracker" with that rule's own message, even
// though Allow is passed as the fallback. d2 is allowed by "web" (port 443) despite a Deny
// fallback. d3 on port 80 matches no rule, so the client's Deny default applies with its global
// message. The fallback passed to decide is not used once rules are cached.
TEST(DecisionClientAdapter, DecidesThroughTheRuleEngine) {
    LocalRule blocked = rule("no tracker", Policy::Deny, "tracker.example", 10);
    blocked.rejection_message = "Trackers are blocked";
    auto client = KorvaneClient::new_local_only({blocked, rule("web", Policy::Allow, "*.example", 5, 443)},
                                                Policy::Deny, std::string("global message"));
    auto dc = make_decision_client(client);
    // A local-only client has no WebSocket URL but holds its rules from creation, so no decision
    // here waits on an access request.
    EXPECT_FALSE(dc->has_ws_url());
    EXPECT_TRUE(dc->has_cached_rules());

    // Every connection comes from the same IPv4 address, so only the name, protocol and port vary
    // between the cases.
    auto conn = [](std::optional<std::string> d, std::string_view proto, std::uint16_t port) {
        return protocol::ConnectionInfo{std::move(d), proto, port, protocol::IpAddr::v4(198, 51, 100, 1)};
    };
    auto d1 = decide(conn("tracker.example", "https", 443), *dc, Policy::Allow);
    EXPECT_FALSE(d1.allowed);
    EXPECT_EQ(d1.rejection_message, "Trackers are blocked");
    auto d2 = decide(conn("api.example", "https", 443), *dc, Policy::Deny);
    EXPECT_TRUE(d2.allowed);
    auto d3 = decide(conn("api.example", "http", 80), *dc, Policy::Allow);
    EXPECT_FALSE(d3.allowed);
    EXPECT_EQ(d3.rejection_message, "global message");
    // A DNS query is matched by name only: the port-443 rule still allows it.
    auto d4 = decide(conn("api.example", "dns", 53), *dc, Policy::Deny);
    EXPECT_TRUE(d4.allowed);
}

TEST(DecisionClientAdapter, WebSocketClientWithoutSessionDeniesAtOnce) {
    // This client has a URL but no session yet and no cached rules, so decide returns the fallback
    // at once.
    auto client = KorvaneClient::new_websocket_client("wss://service.example/ws", "key", 600);
    auto dc = make_decision_client(client);
    EXPECT_TRUE(dc->has_ws_url());
    EXPECT_FALSE(dc->has_cached_rules());
    auto fallback = decide(
        protocol::ConnectionInfo{std::string("a.example"), "https", 443, protocol::IpAddr::v4(1, 2, 3, 4)}, *dc,
        Policy::Allow);
    EXPECT_TRUE(fallback.allowed);  // no rules yet: the fallback policy, no request
    // Without a session the request fails at once with the "Connection lost" error rather than
    // waiting.
    auto r = run(dc->request_access("a.example", 443, "https"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Connection lost");
}

// With Scripts::Defer, decide_connection either finishes (Next::Done with a decision) or stops at
// Next::Scripts when a script rule matches. "x.script.example" matches the priority-20 script
// rule, so it stops there even as a DNS query.
TEST(DecisionClientAdapter, DecidesAtOnceUnlessAScriptRuleHasASay) {
    LocalRule script = rule("script", Policy::Deny, "*.script.example", 20);
    script.rule_type = RuleType::Script;
    script.script_code = "return 'deny';";
    auto client = KorvaneClient::new_local_only(
        {script, rule("tracker", Policy::Deny, "tracker.example", 10), rule("web", Policy::Allow, "*.example", 5)},
        Policy::Deny, std::string("global message"));
    auto dc = make_decision_client(client);
    EXPECT_TRUE(dc->has_cached_rules());
    const auto addr = protocol::IpAddr::v4(198, 51, 100, 1);
    struct Case {
        const char* destination;
        std::string_view protocol;
        std::uint16_t port;
        DecisionStep::Next next;
        bool allowed;
    };
    using Next = DecisionStep::Next;
    // "other.test" matches no rule, so the client's Deny default decides, although Allow is passed
    // as the fallback.
    const Case cases[] = {
        {"tracker.example", "https", 443, Next::Done, false}, {"api.example", "https", 443, Next::Done, true},
        {"api.example", "dns", 53, Next::Done, true},         {"other.test", "https", 443, Next::Done, false},
        {"x.script.example", "https", 443, Next::Scripts, false}, {"x.script.example", "dns", 53, Next::Scripts, false},
    };
    for (const auto& c : cases) {
        // Labels any failure inside the loop with the case's destination and protocol.
        SCOPED_TRACE(c.destination + std::string(" ") + std::string(c.protocol));
        protocol::ConnectionInfo info{std::string(c.destination), c.protocol, c.port, addr};
        auto start = decide_connection(info, *dc, Policy::Allow, Scripts::Defer);
        ASSERT_EQ(start.next, c.next);
        auto full = decide(info, *dc, Policy::Allow);
        // Only a Done step carries a decision, and it must equal the full flow's result. For
        // Scripts cases the full flow runs the script, and its result is not compared here.
        if (c.next == Next::Done) {
            EXPECT_EQ(start.decision.allowed, full.allowed);
            EXPECT_EQ(start.decision.rejection_message, full.rejection_message);
            EXPECT_EQ(start.decision.allowed, c.allowed);
        }
    }
    // The redirect check likewise leaves a script's say to a task that may wait.
    EXPECT_EQ(dc->check_dns_redirect("tracker.example", Scripts::Defer), true);
    EXPECT_EQ(dc->check_dns_redirect("api.example", Scripts::Defer), false);
    // nullopt means the check could not answer without running the script.
    EXPECT_EQ(dc->check_dns_redirect("x.script.example", Scripts::Defer), std::nullopt);

    // In backend mode with a WebSocket a deny is left for its access request.
    auto ws = KorvaneClient::new_websocket_client("wss://service.example/ws", "key", 600);
    auto wdc = make_decision_client(ws);
    protocol::ConnectionInfo info{std::string("a.example"), "https", 443, addr};
    EXPECT_EQ(decide_connection(info, *wdc, Policy::Deny, Scripts::Defer).next, Next::Done);  // no rules yet: fallback
    // Copies the local client's cached rules into the WebSocket client, so later decisions use the
    // same three rules.
    ws->store_rule_cache(*client->cached_rules_now());
    auto start = decide_connection(info, *wdc, Policy::Deny, Scripts::Defer);
    EXPECT_EQ(start.next, Next::Done);  // allowed by "web"
    protocol::ConnectionInfo denied{std::string("tracker.example"), "https", 443, addr};
    start = decide_connection(denied, *wdc, Policy::Deny, Scripts::Defer);
    // "tracker" denies, and this client has a WebSocket URL, so the step asks for approval and
    // reports the denying rule's name instead of finishing.
    EXPECT_EQ(start.next, Next::Approval);
    EXPECT_EQ(start.denied.rule_name, "tracker");
}
