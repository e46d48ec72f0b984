// Wildcard matching and the access decision over a rule cache.

#include <gtest/gtest.h>

#include "korvane_client/client.hpp"
#include "korvane_client/decision.hpp"
#include "log_capture.hpp"

namespace korvane {
namespace {

TEST(PatternMatches, Table) {
    struct Case {
        const char* pattern;
        const char* value;
        bool match;
    } cases[] = {
        // exact, case of ASCII letters only
        {"a.b.c", "A.B.C", true},
        {"a.b.c", "a.b.cd", false},
        {"example.com", "example.com", true},
        {"", "", true},
        {"", "x", false},
        // the lone star
        {"*", "", true},
        {"*", "anything.at.all", true},
        // star first (suffix)
        {"*.b.c", "b.c", false},
        {"*.b.c", ".b.c", true},
        {"*.b.c", "x.b.c", true},
        {"*.b.c", "x.y.b.c", true},
        {"*.b.c", "X.B.C", true},
        {"*.b.c", "x.b.cc", false},
        // star last (prefix)
        {"ab*", "ab", true},
        {"ab*", "ab2", true},
        {"ab*", "AB.x", true},
        {"ab*", "a", false},
        {"ab*", "xab", false},
        // star inside, no overlap of the two parts
        {"ab*ab", "ab", false},
        {"ab*ab", "aba", false},
        {"ab*ab", "abab", true},
        {"ab*ab", "abXab", true},
        {"ab*ab", "ABxAB", true},
        {"ab*cd", "abcdX", false},
        // two stars: only the literal comparison can match
        {"a*b*c", "aXbXc", false},
        {"a*b*c", "a*b*c", true},
        {"a*b*c", "A*B*C", true},
        {"**", "x", false},
        {"**", "**", true},
        {"*.*", "a.b", false},
        // multi-byte characters: non-ASCII bytes compare exactly
        {"*.bücher.de", "www.bücher.de", true},
        {"*.bücher.de", "www.BÜCHER.de", false},
        {"*.BÜCHER.DE", "www.bÜcher.de", true},
        {"é*", "éa", true},
        {"é*", "Éa", false},
        {"ÉCOLE.fr", "école.fr", false},
        // a split inside a multi-byte character of the value is no match
        {"*\xA9", "\xC3\xA9", false},
        {"\xC3*", "\xC3\xA9", false},
        {"\xC3*\xA9", "\xC3\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_matches(c.value, c.pattern), c.match) << "pattern '" << c.pattern << "' value '" << c.value
                                                               << "'";
}

Rule rule(std::string name, std::string pattern, Policy action, std::int32_t priority = 0) {
    Rule r;
    r.name = std::move(name);
    r.destination_pattern = std::move(pattern);
    r.action = action;
    r.priority = priority;
    r.access_type = "network";
    r.protocol = "any";
    return r;
}

RuleCache cache_of(std::vector<Rule> rules, Policy def = Policy::Deny, std::optional<std::string> msg = std::nullopt) {
    sort_rules(rules);
    RuleCache c;
    c.rules = std::move(rules);
    c.agent_id = "local";
    c.agent_name = "local-agent";
    c.agent_tags = {"local"};
    c.default_policy = def;
    c.rejection_message = std::move(msg);
    return c;
}

TEST(CheckAccess, RuleTestsTable) {
    auto with = [](Rule r, auto edit) {
        edit(r);
        return r;
    };
    const Rule allow = rule("r", "*.example.com", Policy::Allow);
    struct Case {
        const char* what;
        Rule r;
        const char* dest;
        std::optional<std::uint16_t> port;
        const char* proto;
        bool decides;
    } cases[] = {
        {"plain match", allow, "a.example.com", 443, "https", true},
        {"pattern miss", allow, "example.org", 443, "https", false},
        {"access type empty", with(allow, [](Rule& r) { r.access_type = ""; }), "a.example.com", 443, "tcp", true},
        {"access type Network", with(allow, [](Rule& r) { r.access_type = "NeTwOrK"; }), "a.example.com", 443, "tcp", true},
        {"access type file", with(allow, [](Rule& r) { r.access_type = "file"; }), "a.example.com", 443, "tcp", false},
        {"access type network+", with(allow, [](Rule& r) { r.access_type = "network "; }), "a.example.com", 443, "tcp", false},
        {"port equal", with(allow, [](Rule& r) { r.port = 443; }), "a.example.com", 443, "tcp", true},
        {"port other", with(allow, [](Rule& r) { r.port = 443; }), "a.example.com", 80, "tcp", false},
        {"request without port", with(allow, [](Rule& r) { r.port = 443; }), "a.example.com", std::nullopt, "tcp", true},
        {"protocol exact", with(allow, [](Rule& r) { r.protocol = "tcp"; }), "a.example.com", 443, "tcp", true},
        {"protocol case", with(allow, [](Rule& r) { r.protocol = "TCP"; }), "a.example.com", 443, "tcp", false},
        {"ANY is a name", with(allow, [](Rule& r) { r.protocol = "ANY"; }), "a.example.com", 443, "tcp", false},
        {"ANY matches ANY", with(allow, [](Rule& r) { r.protocol = "ANY"; }), "a.example.com", 443, "ANY", true},
    };
    for (const auto& c : cases) {
        auto cache = cache_of({c.r}, Policy::Deny);
        auto d = decide_access(&cache, c.dest, c.port, c.proto);
        if (c.decides)
            EXPECT_EQ(d, (AccessDecision{true, "r", std::nullopt})) << c.what;
        else
            EXPECT_EQ(d, (AccessDecision{false, std::nullopt, std::nullopt})) << c.what;
    }
}

TEST(CheckAccess, FirstRuleInPriorityOrderDecides) {
    auto cache = cache_of({rule("low-allow", "*", Policy::Allow, 1), rule("first-deny", "*.x.com", Policy::Deny, 5),
                           rule("second-allow", "*.x.com", Policy::Allow, 5)});
    EXPECT_EQ(decide_access(&cache, "a.x.com", 443, "https"), (AccessDecision{false, "first-deny", std::nullopt}));
    EXPECT_EQ(decide_access(&cache, "a.y.com", 443, "https"), (AccessDecision{true, "low-allow", std::nullopt}));
}

TEST(CheckAccess, RejectionMessages) {
    Rule deny_plain = rule("d", "*", Policy::Deny);
    Rule deny_msg = deny_plain;
    deny_msg.rejection_message = "rule says no";
    struct Case {
        const char* what;
        std::vector<Rule> rules;
        Policy def;
        std::optional<std::string> global;
        AccessDecision expected;
    } cases[] = {
        {"rule message wins", {deny_msg}, Policy::Deny, "global", {false, "d", "rule says no"}},
        {"global fills in", {deny_plain}, Policy::Deny, "global", {false, "d", "global"}},
        {"neither", {deny_plain}, Policy::Deny, std::nullopt, {false, "d", std::nullopt}},
        {"default deny carries global", {}, Policy::Deny, "global", {false, std::nullopt, "global"}},
        {"default allow carries none", {}, Policy::Allow, "global", {true, std::nullopt, std::nullopt}},
        {"allow rule carries none", {rule("a", "*", Policy::Allow)}, Policy::Deny, "global", {true, "a", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto cache = cache_of(c.rules, c.def, c.global);
        EXPECT_EQ(decide_access(&cache, "host", 443, "https"), c.expected) << c.what;
    }
}

TEST(CheckAccess, NothingCachedDenies) {
    testing::LogCapture logs("korvane_client");
    EXPECT_EQ(decide_access(nullptr, "x", 1, "tcp"), AccessDecision{});
    EXPECT_EQ(decide_dns_query(nullptr, "x"), AccessDecision{});
    EXPECT_TRUE(logs.contains("warning No cached rules available, denying by default"));
    EXPECT_TRUE(logs.contains("warning No cached rules available, denying DNS by default"));
}

TEST(CheckDnsQuery, SkipsPortAndProtocolButNotAccessType) {
    Rule zone = rule("zone", "*.corp.example", Policy::Deny);
    zone.port = 443;
    zone.protocol = "https";
    Rule file = rule("file", "*", Policy::Deny, 10);
    file.access_type = "file";
    auto cache = cache_of({zone, file}, Policy::Allow);

    EXPECT_EQ(decide_dns_query(&cache, "db.corp.example"), (AccessDecision{false, "zone", std::nullopt}));
    // The network check does test port and protocol.
    EXPECT_EQ(decide_access(&cache, "db.corp.example", 53, "udp"), (AccessDecision{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(decide_dns_query(&cache, "other.example"), (AccessDecision{true, std::nullopt, std::nullopt}));
}

TEST(CheckAccess, LogLines) {
    testing::LogCapture logs("korvane_client");
    auto cache = cache_of({rule("r", "a.com", Policy::Allow)}, Policy::Deny);
    (void)decide_access(&cache, "a.com", 80, "http");
    (void)decide_access(&cache, "b.com", 80, "http");
    (void)decide_dns_query(&cache, "c.com");
    EXPECT_TRUE(logs.contains("debug Rule 'r' matched: a.com -> allow"));
    EXPECT_TRUE(logs.contains("debug No rule matched for b.com, using default policy: deny"));
    EXPECT_TRUE(logs.contains("debug No rule matched DNS query for c.com, using default policy: deny"));
}

TEST(ApplyRule, ScriptRuleWithoutCodeIsSkipped) {
    testing::LogCapture logs("korvane_client");
    Rule r = rule("s", "*", Policy::Allow);
    r.rule_type = RuleType::Script;
    EXPECT_EQ(apply_rule(r, ScriptContext{}, "x"), RuleOutcome::no_match());
    EXPECT_TRUE(logs.contains("warning Script rule 's' has no script code, skipping"));

    auto cache = cache_of({r, rule("after", "*", Policy::Deny, -1)});
    EXPECT_EQ(decide_access(&cache, "x", 1, "tcp"), (AccessDecision{false, "after", std::nullopt}));
}

TEST(KorvaneClientDecisions, LocalClientDecides) {
    LocalRule block;
    block.name = "block";
    block.destination_pattern = "*.blocked.test";
    block.rejection_message = "blocked";
    auto client = KorvaneClient::new_local_only({block}, Policy::Allow, std::string("global"));
    EXPECT_EQ(client->check_access_now("www.blocked.test", 443, "https"), (AccessDecision{false, "block", "blocked"}));
    EXPECT_EQ(client->check_dns_query_now("ok.test"), (AccessDecision{true, std::nullopt, std::nullopt}));

    auto ws = KorvaneClient::new_websocket_client("ws://x", "k", 1);
    EXPECT_EQ(ws->check_access_now("x", 1, "tcp"), AccessDecision{});
}

}  // namespace
}  // namespace korvane
