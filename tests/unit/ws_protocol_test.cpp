// WebSocket protocol: exact bytes of what the agent writes, and the reading
// rules of what it receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvane_client/ws_protocol.hpp"
#include "log_capture.hpp"

using namespace korvane;
using namespace korvane::wsproto;
using nlohmann::json;

TEST(WsProtocol, EncodesOutgoingMessagesExactly) {
    EXPECT_EQ(encode_ping(), R"({"type":"ping"})");
    // The length of 15 rules out any white space or trailing newline.
    EXPECT_EQ(encode_ping().size(), 15u);
    // Keys come out sorted, api_key before type, with no spaces between tokens.
    EXPECT_EQ(encode_auth("zz-key"), R"({"api_key":"zz-key","type":"auth"})");
    EXPECT_EQ(encode_auth("a\"b\\c\n\x01é"), "{\"api_key\":\"a\\\"b\\\\c\\n\\u0001é\",\"type\":\"auth\"}");
    // In both access requests, the context text is fixed and access_type is network.
    EXPECT_EQ(encode_access_request("api.example.com", 443, "https", "6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b"),
              R"({"access_type":"network","context":"Blocked by agent rule evaluation","destination":"api.example.com",)"
              R"("port":443,"protocol":"https","req_id":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","type":"access_request"})");
    // A missing port is written as null rather than left out.
    EXPECT_EQ(encode_access_request("10.0.0.1", std::nullopt, "tcp", "x"),
              R"({"access_type":"network","context":"Blocked by agent rule evaluation","destination":"10.0.0.1",)"
              R"("port":null,"protocol":"tcp","req_id":"x","type":"access_request"})");
    // Bytes that are not UTF-8 (a destination taken from a packet) do not break the encoder.
    EXPECT_NO_THROW(encode_access_request(std::string("bad\xff"), 1, "tcp", "x"));
}

TEST(WsProtocol, RuleObjectReadingTable) {
    struct Case {
        std::string extra;  // members added to a valid base rule
        bool kept;
        // Null when a kept rule needs no field check.
        std::function<void(const Rule&)> check;
    };
    // These three members are the ones every kept rule here has. Each case appends to them, so a
    // leading comma keeps the JSON valid.
    const std::string base = R"("name":"r","action":"deny","destination_pattern":"*.example.com")";
    // A wrong-typed value is ignored and the default kept: a float or string port, a string or
    // float priority, a float timeout. An integer out of range drops the whole rule: a port of
    // 70000 or -1, a priority of 2147483648, a negative timeout. script_timeout_ms accepts
    // anything from 0 to 18446744073709551615.
    const std::vector<Case> cases = {
        {"", true, [](const Rule& r) {
             // With nothing added, every optional member takes its default, and later cases check
             // only the field they change.
             EXPECT_EQ(r.access_type, "network");
             EXPECT_EQ(r.protocol, "any");
             EXPECT_FALSE(r.port);
             EXPECT_EQ(r.priority, 0);
             EXPECT_EQ(r.script_timeout_ms, 100u);
             EXPECT_EQ(r.rule_type, RuleType::Simple);
             EXPECT_EQ(r.action, Policy::Deny);
         }},
        {R"(,"port":443)", true, [](const Rule& r) { EXPECT_EQ(r.port, 443); }},
        {R"(,"port":443.0)", true, [](const Rule& r) { EXPECT_FALSE(r.port); }},
        {R"(,"port":"443")", true, [](const Rule& r) { EXPECT_FALSE(r.port); }},
        {R"(,"port":70000)", false, nullptr},
        {R"(,"port":-1)", false, nullptr},
        {R"(,"port":18446744073709551615)", false, nullptr},
        {R"(,"priority":"10")", true, [](const Rule& r) { EXPECT_EQ(r.priority, 0); }},
        {R"(,"priority":-5)", true, [](const Rule& r) { EXPECT_EQ(r.priority, -5); }},
        {R"(,"priority":2147483648)", false, nullptr},
        {R"(,"priority":1.5)", true, [](const Rule& r) { EXPECT_EQ(r.priority, 0); }},
        {R"(,"script_timeout_ms":0)", true, [](const Rule& r) { EXPECT_EQ(r.script_timeout_ms, 0u); }},
        {R"(,"script_timeout_ms":18446744073709551615)", true,
         [](const Rule& r) { EXPECT_EQ(r.script_timeout_ms, 18446744073709551615ull); }},
        {R"(,"script_timeout_ms":1.5)", true, [](const Rule& r) { EXPECT_EQ(r.script_timeout_ms, 100u); }},
        {R"(,"script_timeout_ms":-1)", false, nullptr},
        {R"(,"rule_type":"SCRIPT","script_code":"return 'allow'")", true,
         [](const Rule& r) {
             // SCRIPT gives a script rule that keeps script_code. A near miss such as scripts
             // falls back to Simple rather than dropping the rule.
             EXPECT_EQ(r.rule_type, RuleType::Script);
             EXPECT_EQ(r.script_code, "return 'allow'");
         }},
        {R"(,"rule_type":"scripts")", true, [](const Rule& r) { EXPECT_EQ(r.rule_type, RuleType::Simple); }},
        {R"(,"is_active":false)", false, nullptr},
        {R"(,"is_active":"no","id":7)", true, nullptr},
        {R"(,"rejection_message":"nope","access_type":"file","protocol":5)", true,
         [](const Rule& r) {
             // An is_active of literal false drops the rule, but a non-boolean is_active and an
             // unknown id member are ignored. A non-string protocol keeps the default any.
             EXPECT_EQ(r.rejection_message, "nope");
             EXPECT_EQ(r.access_type, "file");
             EXPECT_EQ(r.protocol, "any");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // Each case is built as text and parsed, so number forms such as 443.0 reach
        // rule_from_json as the float or integer JSON types the text gives.
        auto r = rule_from_json(json::parse("{" + base + c.extra + "}"));
        // ASSERT so that a dropped rule is never dereferenced by the check.
        ASSERT_EQ(r.has_value(), c.kept);
        if (r && c.check) c.check(*r);
    }
    // Any case of allow gives Allow.
    for (const char* action : {"ALLOW", "allow", "Allow"})
        EXPECT_EQ(rule_from_json(json{{"name", "r"}, {"action", action}, {"destination_pattern", "*"}})->action, Policy::Allow);
    // Any other action, including one with a trailing space or an empty string, gives Deny rather
    // than dropping the rule.
    for (const char* action : {"permit", "allowed", "allow ", ""})
        EXPECT_EQ(rule_from_json(json{{"name", "r"}, {"action", action}, {"destination_pattern", "*"}})->action, Policy::Deny);
    // A missing action, a non-string name, or a value that is not an object drops the rule.
    EXPECT_FALSE(rule_from_json(json{{"name", "r"}, {"destination_pattern", "*"}}));
    EXPECT_FALSE(rule_from_json(json{{"name", 1}, {"action", "allow"}, {"destination_pattern", "*"}}));
    EXPECT_FALSE(rule_from_json(json::array({"r", "allow", "*"})));
    EXPECT_FALSE(rule_from_json(json("r")));
}

TEST(WsProtocol, RuleWhosePatternCannotBeConvertedIsDropped) {
    // Captures lines from the korvane_client logger for the length of this test.
    korvane::testing::LogCapture logs("korvane_client");
    auto with_pattern = [](const char* pattern, const char* access) {
        // The name holds a quote, and the expected warning shows it quoted and escaped.
        return json{{"name", "r\"1"}, {"action", "deny"}, {"destination_pattern", pattern}, {"access_type", access}};
    };
    // A pattern that cannot be turned into A-label form drops the rule and logs a warning that
    // names it.
    EXPECT_FALSE(rule_from_json(with_pattern("\U0001F4A9.test", "network")));
    EXPECT_TRUE(logs.contains(R"(warning Dropping rule "r\"1": destination_pattern cannot be converted to A-label form)"));
    // With an empty access_type, the pattern is still checked as a name, and this one is refused.
    EXPECT_FALSE(rule_from_json(with_pattern("*ücher.test", "")));
    // Kept as written: the index converts it; a file rule's path is no name.
    EXPECT_EQ(rule_from_json(with_pattern("*.Bücher.test", "NETWORK"))->destination_pattern, "*.Bücher.test");
    EXPECT_TRUE(rule_from_json(with_pattern("/srv/\U0001F4A9", "file")));
}

TEST(WsProtocol, RulesListSkipsAndSortsStably) {
    // Non-object entries and rules without an action are skipped. The rest are ordered by
    // descending priority, and equal priorities keep their input order.
    auto rules = read_rules(json::parse(R"([
        {"name":"a","action":"allow","destination_pattern":"*","priority":5},
        {"name":"no-action","destination_pattern":"*","priority":100},
        {"name":"b","action":"allow","destination_pattern":"*","priority":10},
        17,
        {"name":"c","action":"allow","destination_pattern":"*","priority":5},
        {"name":"d","action":"allow","destination_pattern":"*","priority":10}])"));
    std::vector<std::string> names;
    for (const auto& r : rules) names.push_back(r.name);
    // b and d share priority 10, and a and c share 5. Each pair stays in input order, which only a
    // stable ordering keeps.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
    // A rules value that is not an array gives an empty list instead of failing.
    EXPECT_TRUE(read_rules(json::object()).empty());
}

TEST(WsProtocol, AuthOkReading) {
    auto full = read_auth_ok(json::parse(R"({"type":"auth_ok","agent_info":{"agent_id":"id-1","agent_name":"n",
        "agent_tags":["a","b"],"default_policy":"Allow","track_all_requests":true,"rejection_message":"blocked"},
        "rules":[{"name":"r","action":"deny","destination_pattern":"*"}]})"));
    EXPECT_EQ(full.agent_id, "id-1");
    EXPECT_EQ(full.agent_name, "n");
    EXPECT_EQ(full.agent_tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full.default_policy, Policy::Allow);
    EXPECT_TRUE(full.track_all_requests);
    EXPECT_EQ(full.rejection_message, "blocked");
    EXPECT_EQ(full.rules.size(), 1u);

    // Missing members give a cache equal to a default-constructed RuleCache.
    auto bare = read_auth_ok(json::parse(R"({"type":"auth_ok"})"));
    EXPECT_EQ(bare, RuleCache{});  // empty identity, no tags, deny, not tracked, no message, no rules

    // Malformed parts fall back member by member. A tag list holding a non-string drops all tags
    // rather than keeping the strings, and an unknown policy gives Deny.
    auto odd = read_auth_ok(json::parse(R"({"agent_info":{"agent_tags":["a",1],"default_policy":"permit"},"rules":"x"})"));
    EXPECT_TRUE(odd.agent_tags.empty());
    EXPECT_EQ(odd.default_policy, Policy::Deny);
    // A tags value that is a single string rather than an array also gives no tags.
    EXPECT_TRUE(read_auth_ok(json::parse(R"({"agent_info":{"agent_tags":"a"}})")).agent_tags.empty());
    // An agent_info that is not an object is ignored as a whole.
    EXPECT_EQ(read_auth_ok(json::parse(R"({"agent_info":[1,2]})")), RuleCache{});
}

TEST(WsProtocol, ServiceMessagesReading) {
    // A numeric code is treated as missing, and a missing message also reads as unknown.
    auto e = read_server_error(json::parse(R"({"type":"error","code":500})"));
    EXPECT_EQ(e.message, "unknown");
    EXPECT_EQ(e.code, "unknown");
    e = read_server_error(json::parse(R"({"type":"error","code":"E1","message":"m"})"));
    EXPECT_EQ(e.code, "E1");
    EXPECT_EQ(e.message, "m");

    // A numeric req_id reads as empty rather than being converted to text. The string members are
    // still read.
    auto a = read_access_answer(json::parse(R"({"type":"access_decision","status":"APPROVED","req_id":5,"reason":"r"})"));
    EXPECT_EQ(a.status, "APPROVED");
    EXPECT_EQ(a.req_id, "");
    EXPECT_EQ(a.reason, "r");
    // message_type gives an empty string both for a non-string type and for a message that is not
    // an object.
    EXPECT_EQ(message_type(json::parse(R"({"type":1})")), "");
    EXPECT_EQ(message_type(json::parse("[]")), "");
}
