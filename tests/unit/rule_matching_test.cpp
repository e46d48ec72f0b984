// Wildcard matching and the access decision over a rule cache.

#include <gtest/gtest.h>

#include <random>

#include "korvane_client/client.hpp"
#include "korvane_client/decision.hpp"
#include "log_capture.hpp"
#include "protocol/host_name.hpp"

namespace korvane {
namespace {

// pattern_matches takes the value first and the pattern second. ASCII letters compare without case
// and other bytes exactly. A lone star matches anything. One star splits the pattern into a prefix
// and a suffix that must both fit without overlapping: "ab*ab" on "abXab" uses 2 + 2 of 5 bytes
// and matches, but on "aba" needs 4 of 3 and fails. Two or more stars are compared only literally.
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

// Builds a rule for network access over any protocol, so only its pattern and, where set, its port
// decide whether it applies.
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

// Sorts the rules with sort_rules before storing them, so priority order holds the same way as in
// caches the client builds.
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

// Each rule is put alone into a cache with a deny default; "decides" means the rule matched and
// allowed by its name, otherwise the default deny answers with no rule named.
TEST(CheckAccess, RuleTestsTable) {
    // Copies the rule and applies one edit to the copy, so each case starts from the same base
    // rule.
    auto with = [](Rule r, auto edit) {
        edit(r);
        return r;
    };
    // Access types match when empty or equal to "network" without regard to case, but "network "
    // with a trailing space does not. A request without a port passes any port test. Protocols
    // compare exactly, and only lower-case "any" is a wildcard.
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
    // Both priority-5 rules match a.x.com; the one listed first wins. a.y.com matches only the
    // star rule at priority 1.
    EXPECT_EQ(decide_access(&cache, "a.x.com", 443, "https"), (AccessDecision{false, "first-deny", std::nullopt}));
    EXPECT_EQ(decide_access(&cache, "a.y.com", 443, "https"), (AccessDecision{true, "low-allow", std::nullopt}));
}

// On a deny, the rule's own message wins, else the cache's global message fills in; an allow
// carries no message, and a default deny carries the global one.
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
    // With no cache both checks return the default decision, a deny with no rule and no message,
    // and log a warning.
    EXPECT_EQ(decide_access(nullptr, "x", 1, "tcp"), AccessDecision{});
    EXPECT_EQ(decide_dns_query(nullptr, "x"), AccessDecision{});
    EXPECT_TRUE(logs.contains("warning No cached rules available, denying by default"));
    EXPECT_TRUE(logs.contains("warning No cached rules available, denying DNS by default"));
}

// The DNS check ignores port and protocol but still skips rules for other access types, even the
// priority-10 file rule that matches every name.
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
    // The file rule matches "*" but is not a network rule, so the default allow answers.
    EXPECT_EQ(decide_dns_query(&cache, "other.example"), (AccessDecision{true, std::nullopt, std::nullopt}));
}

// Checks the exact debug lines for a rule match, a network default and a DNS default.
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

// A script rule with no code is skipped as no match, with a warning, so evaluation goes on to the
// next rule.
TEST(ApplyRule, ScriptRuleWithoutCodeIsSkipped) {
    testing::LogCapture logs("korvane_client");
    Rule r = rule("s", "*", Policy::Allow);
    r.rule_type = RuleType::Script;
    EXPECT_EQ(apply_rule(r, ScriptContext{}, "x"), RuleOutcome::no_match());
    EXPECT_TRUE(logs.contains("warning Script rule 's' has no script code, skipping"));

    auto cache = cache_of({r, rule("after", "*", Policy::Deny, -1)});
    // The skipped script rule leaves the decision to "after", at priority -1.
    EXPECT_EQ(decide_access(&cache, "x", 1, "tcp"), (AccessDecision{false, "after", std::nullopt}));
}

TEST(KorvaneClientDecisions, LocalClientDecides) {
    LocalRule block;
    block.name = "block";
    block.destination_pattern = "*.blocked.test";
    block.rejection_message = "blocked";
    auto client = KorvaneClient::new_local_only({block}, Policy::Allow, std::string("global"));
    // The rule was left at its defaults except for name, pattern and message, and it decides as a
    // deny carrying its own message.
    EXPECT_EQ(client->check_access("www.blocked.test", 443, "https", Scripts::Run), (AccessDecision{false, "block", "blocked"}));
    EXPECT_EQ(client->check_dns_query("ok.test", Scripts::Run), (AccessDecision{true, std::nullopt, std::nullopt}));

    auto ws = KorvaneClient::new_websocket_client("ws://x", "k", 1);
    // The websocket client has fetched nothing here, so it gives the default deny.
    EXPECT_EQ(ws->check_access("x", 1, "tcp", Scripts::Run), AccessDecision{});
}

// Host patterns are stored lower-cased and without a trailing dot, so "Denied.Test." matches
// "denied.test"; file patterns are not touched.
TEST(KorvaneClientDecisions, PatternsAreComparedInTheCanonicalFormOfNames) {
    LocalRule dot;
    dot.name = "dot";
    dot.destination_pattern = "Denied.Test.";
    LocalRule star;
    star.name = "star";
    star.destination_pattern = "*.Denied.Test.";
    LocalRule file;
    file.name = "file";
    file.access_type = "file";
    file.destination_pattern = "/Home/X.";
    auto client = KorvaneClient::new_local_only({dot, star, file}, Policy::Allow, std::nullopt);
    EXPECT_FALSE(client->check_access("denied.test", 443, "https", Scripts::Run)->allowed);
    EXPECT_FALSE(client->check_dns_query("www.denied.test", Scripts::Run)->allowed);
    EXPECT_TRUE(client->check_access("notdenied.test", 443, "https", Scripts::Run)->allowed);
    // Paths of file rules are not host names: they stay as written.
    EXPECT_EQ(client->rule_snapshot()->rules.back().destination_pattern, "/Home/X.");
}

// A rule written with a U-label or an A-label, in any case, decides the name
// in either form, as the traffic readers hand it on.
TEST(KorvaneClientDecisions, UAndALabelFormsAreOneName) {
    // Builds a local rule for one access type; every other field keeps its default.
    auto local = [](std::string name, std::string pattern, std::string access = "network") {
        LocalRule r;
        r.name = std::move(name);
        r.destination_pattern = std::move(pattern);
        r.access_type = std::move(access);
        return r;
    };
    // Rules are written in both U-label and A-label form, in mixed case; every one of them must
    // match names written in either form.
    const std::vector<LocalRule> rules = {
        local("u-exact", "Bücher.test"),       local("a-exact", "XN--CAF-DMA.test"),
        local("u-star", "*.Straße.test"),      local("a-star", "*.xn--mnchen-3ya.test"),
        local("u-prefix", "bücher.*"),         local("file", "/data/bücher", "file"),
    };
    auto client = KorvaneClient::new_local_only(rules, Policy::Allow, std::nullopt);
    const auto indexed = client->indexed_snapshot();
    struct Case {
        const char* name;
        const char* rule;  // null: no rule matches
    } cases[] = {
        {"bücher.test", "u-exact"},           {"xn--bcher-kva.test", "u-exact"},
        {"XN--BCHER-KVA.TEST", "u-exact"},    {"BÜCHER.test.", "u-exact"},
        {"café.test", "a-exact"},             {"xn--caf-dma.test", "a-exact"},
        {"www.straße.test", "u-star"},        {"www.xn--strae-oqa.test", "u-star"},
        {"www.strasse.test", nullptr},        // nontransitional: ß is not "ss"
        {"a.b.münchen.test", "a-star"},       {"a.b.xn--mnchen-3ya.test", "a-star"},
        {"bücher.example", "u-prefix"},       {"xn--bcher-kva.example", "u-prefix"},
        {"buecher.test", nullptr},
    };
    for (const auto& c : cases) {
        // Names go through canonical_host first, as they would when the traffic readers hand them
        // on; a trailing dot and upper case are removed there.
        const auto name = protocol::canonical_host(c.name);
        ASSERT_TRUE(name) << c.name;
        const AccessDecision want = c.rule ? AccessDecision{false, c.rule, std::nullopt}
                                           : AccessDecision{true, std::nullopt, std::nullopt};
        EXPECT_EQ(client->check_access(*name, 443, "https", Scripts::Run), want) << c.name;
        EXPECT_EQ(client->check_dns_query(*name, Scripts::Run), want) << c.name;
        // The redirect check must agree: every rule here denies, so it reports a denial exactly
        // when some rule matches.
        EXPECT_EQ(dns_redirect_denied(*indexed, *name, Scripts::Run), c.rule != nullptr) << c.name;
    }
    // File paths are no host names: never converted.
    EXPECT_EQ(client->rule_snapshot()->rules.back().destination_pattern, "/data/bücher");
}


// The index only narrows which rules are tried; every decision over it must
// equal the walk over all rules. Random rule sets over a small alphabet, so
// that patterns and names overlap often (case, stars in every position,
// multi-byte characters, access types, ports, protocols, equal priorities).
struct RandomRules {
    // Mersenne Twister seeded by the caller, so each run draws the same rule sets and queries.
    std::mt19937 rng;
    explicit RandomRules(unsigned seed) : rng(seed) {}

    // Uniform in [0, n-1]; n must be at least 1, since n - 1 would wrap around for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    template <class T, std::size_t N>
    const T& one_of(const T (&items)[N]) {
        return items[pick(N)];
    }

    std::string name() {
        // The pieces include a two-byte character and its first byte alone, so names may hold
        // split multi-byte sequences; pick(6) gives zero to five pieces, so the empty name occurs
        // too.
        static const char* const parts[] = {"a", "b", "A", "ab", "x", ".", ".", "-", "\xC3\xA9", "\xC3", "10", "1"};
        std::string out;
        for (std::size_t n = pick(6); n > 0; --n) out += one_of(parts);
        return out;
    }

    std::string pattern() {
        // Listing the one-star shapes twice makes them more frequent; "two" falls through to the
        // final two-star form.
        static const char* const shapes[] = {"*", "exact", "*s", "p*", "p*s", "p*s", "*s", "two"};
        const std::string shape = one_of(shapes);
        if (shape == "*") return "*";
        if (shape == "exact") return name();
        if (shape == "*s") return "*" + name();
        if (shape == "p*") return name() + "*";
        if (shape == "p*s") return name() + "*" + name();
        return name() + "*" + name() + "*" + name();
    }

    // Priorities are drawn from 0 to 3 so that ties are frequent; half of the deny rules get their
    // own message.
    Rule rule(std::size_t i, bool scripts) {
        static const char* const access[] = {"", "network", "NETWORK", "file"};
        static const char* const protocols[] = {"any", "any", "https", "tcp"};
        static const std::optional<std::uint16_t> ports[] = {std::nullopt, std::nullopt, 443, 80};
        Rule r;
        r.name = "r" + std::to_string(i);
        r.destination_pattern = pattern();
        r.access_type = one_of(access);
        r.protocol = one_of(protocols);
        r.port = one_of(ports);
        r.priority = static_cast<std::int32_t>(pick(4));
        r.action = pick(2) ? Policy::Allow : Policy::Deny;
        if (r.action == Policy::Deny && pick(2)) r.rejection_message = "m" + std::to_string(i);
        // About one rule in four becomes a script rule. The first script ignores names of odd
        // length and allows even ones; the second denies unless the length is a multiple of 3.
        if (scripts && pick(4) == 0) {
            r.rule_type = RuleType::Script;
            r.script_timeout_ms = 10000;
            static const char* const code[] = {
                "return ctx.destination.length % 2 ? 'ignore' : 'allow';",
                "return ctx.destination.length % 3 ? 'deny' : 'ignore';",
                "return 'ignore';",
            };
            r.script_code = one_of(code);
        }
        return r;
    }

    // Draws from 0 to 15 rules when scripts are present and from 0 to 39 otherwise, plus a random
    // default policy and global message.
    RuleCache cache(bool scripts) {
        std::vector<Rule> rules;
        // Script rules run a script per evaluation: fewer rules keep that short.
        for (std::size_t n = pick(scripts ? 16 : 40), i = 0; i < n; ++i) rules.push_back(rule(i, scripts));
        return cache_of(std::move(rules), pick(2) ? Policy::Allow : Policy::Deny,
                        pick(2) ? std::optional<std::string>("global") : std::nullopt);
    }
};

// The walk goes over the indexed cache's rules: their patterns are in canonical form.
void expect_index_agrees(const IndexedRules& indexed, const std::string& value, std::uint16_t port,
                         const char* proto) {
    // Every indexed decision is compared with the plain walk over the same rules, for the network
    // check, the DNS check and the redirect check.
    const RuleCache& cache = indexed.cache;
    EXPECT_EQ(decide_access(indexed, value, port, proto, Scripts::Run), decide_access(&cache, value, port, proto))
        << value << " " << port << " " << proto;
    EXPECT_EQ(decide_dns_query(indexed, value, Scripts::Run), decide_dns_query(&cache, value)) << value;
    EXPECT_EQ(dns_redirect_denied(indexed, value, Scripts::Run), dns_redirect_denied(&cache, value)) << value;
}

TEST(RuleIndex, DecidesExactlyAsTheWalkOverAllRules) {
    // A fixed seed keeps failures reproducible: 400 rule sets with 40 queries each.
    RandomRules gen(20261214);
    for (int set = 0; set < 400; ++set) {
        const RuleCache cache = gen.cache(false);
        const IndexedRules indexed(cache);
        for (int q = 0; q < 40; ++q) {
            // Names drawn from the patterns' own pieces, and the patterns themselves.
            std::string value = gen.pick(5) == 0 && !cache.rules.empty()
                                    ? cache.rules[gen.pick(cache.rules.size())].destination_pattern
                                    : gen.name();
            static const std::uint16_t ports[] = {443, 80, 53};
            static const char* const protos[] = {"https", "tcp", "dns"};
            expect_index_agrees(indexed, value, gen.one_of(ports), gen.one_of(protos));
        }
        // Stops after the first failing set, so that one fault does not flood the output.
        if (::testing::Test::HasFailure()) break;
    }
}

// Script rules may return ignore, so the index must still hand on the later candidates in their
// proper order.
TEST(RuleIndex, ScriptRulesKeepTheirPlaceAmongCandidates) {
    RandomRules gen(7);
    for (int set = 0; set < 20; ++set) {
        const RuleCache cache = gen.cache(true);
        const IndexedRules indexed(cache);
        for (int q = 0; q < 5; ++q) expect_index_agrees(indexed, gen.name(), 443, "https");
        if (::testing::Test::HasFailure()) break;
    }
}

// for_each_candidate yields positions in sorted rule order and may leave out only rules whose
// pattern cannot match.
TEST(RuleIndex, CandidatesComeInRuleOrderAndLeaveNoMatchOut) {
    auto cache = cache_of({rule("suffix", "*.Example.com", Policy::Deny, 1), rule("all", "*", Policy::Allow, 0),
                           rule("exact", "WWW.example.COM", Policy::Deny, 3), rule("prefix", "www.*", Policy::Deny, 2),
                           rule("inner", "w*.com", Policy::Deny, 2), rule("two-stars", "*.*", Policy::Deny, 5),
                           rule("other", "*.example.org", Policy::Deny, 4)});
    const IndexedRules indexed(cache);
    std::vector<std::string> tried;
    indexed.index.for_each_candidate("www.example.com", [&](std::size_t pos) {
        tried.push_back(indexed.cache.rules[pos].name);
        // Returning false keeps the walk going, so every candidate is collected.
        return false;
    });
    // Sorted by priority: exact(3), prefix and inner (both 2, in input order), suffix(1), all(0);
    // "*.*" matches only literally, and "other" has a different suffix.
    EXPECT_EQ(tried, (std::vector<std::string>{"exact", "prefix", "inner", "suffix", "all"}));
    tried.clear();
    indexed.index.for_each_candidate("*.*", [&](std::size_t pos) {
        tried.push_back(indexed.cache.rules[pos].name);
        return false;
    });
    // The value "*.*" is matched literally by the two-star rule, and by the lone star.
    EXPECT_EQ(tried, (std::vector<std::string>{"two-stars", "all"}));
}

}  // namespace
}  // namespace korvane
