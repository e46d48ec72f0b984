// The REST flavour of the client: agent information and rule fetch against
// the fake central service, with the cache they fill and the background retry.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "korvane_client/client.hpp"
#include "korvane_client/rest_fetch.hpp"
#include "log_capture.hpp"
#include "support/fake_central.hpp"
#include "support/run_async.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::testing::FakeCentralService;
using korvane::testing::RestAnswer;
using korvane::testing::run_async;
using nlohmann::json;

namespace {

// The upper-case agent_id checks that the cache stores it lower-cased; "Allow" checks that the
// policy name is read regardless of case.
const json kInfo = {{"agent_id", "7F3E2A10-0C4B-4D8E-9A51-2B6C8D9E0F12"},
                    {"agent_name", "rest agent"},
                    {"agent_tags", {"t1", "t2"}},
                    {"default_policy", "Allow"}};

// A complete active rule; extra is merged over it with update, so callers override single fields
// or add new ones.
json rest_rule(const std::string& name, int priority, json extra = json::object()) {
    json r = {{"id", "0b9f4a52-3c1d-4e8f-a7b6-5d4c3b2a1f00"}, {"name", name}, {"action", "allow"},
              {"destination_pattern", "*"}, {"access_type", "network"}, {"protocol", "any"},
              {"priority", priority}, {"is_active", true}};
    r.update(extra);
    return r;
}

// Trusts the fake service's CA and keeps the reconnect gaps between 50ms and 200ms so that
// background retries show up quickly.
ClientOptions opts_for(const FakeCentralService& svc) {
    ClientOptions o;
    o.tls.ca_pem = svc.ca_pem();
    o.timing.initial_reconnect_delay = 50ms;
    o.timing.max_reconnect_delay = 200ms;
    return o;
}

// An empty url means the fake service's own base URL; every request is expected to carry
// "rest-key" as its API key.
std::shared_ptr<KorvaneClient> rest_client(const FakeCentralService& svc, std::string url = "") {
    auto c = KorvaneClient::new_rest_client(url.empty() ? svc.base_url() : url, "rest-key", 5, opts_for(svc));
    EXPECT_TRUE(c.has_value());
    return *c;
}

// Installs a canned answer for one path: the status, a JSON content type and the serialised body.
void answer_json(FakeCentralService& svc, const std::string& path, const json& body, unsigned status = 200) {
    svc.set_rest_answer(path, RestAnswer{status, std::string("application/json"), body.dump(), {}});
}

}  // namespace

TEST(RestFetch, AgentInfoThenRulesFillTheCache) {
    FakeCentralService svc;
    answer_json(svc, "/base/api/v1/agent-info", kInfo);
    // The inactive rule is filtered out, and so are port 70000, which is above the 16-bit port
    // range, and the negative script timeout; that leaves four rules.
    answer_json(svc, "/base/api/v1/rules",
                json::array({rest_rule("a", 5), rest_rule("b", 10, {{"port", 443}, {"rule_type", "Script"}, {"script_code", "x"}}),
                             rest_rule("inactive", 99, {{"is_active", false}}), rest_rule("c", 5, {{"script_timeout_ms", 250}}),
                             rest_rule("d", 10, {{"action", "allow "}}), rest_rule("wide", 1, {{"port", 70000}}),
                             rest_rule("neg", 1, {{"script_timeout_ms", -1}})}));
    // The doubled trailing slash must not end up in the request paths; the target check at the end
    // of the test confirms it.
    auto client = rest_client(svc, svc.base_url() + "/base//");

    auto info = run_async(client->get_agent_info());
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->default_policy, "Allow");
    // The identity alone does not make a cache: the fallback policy applies until rules arrive.
    EXPECT_FALSE(client->cached_rules_now());

    auto rules = run_async(client->fetch_rules());
    ASSERT_TRUE(rules) << rules.error().to_string();
    std::vector<std::string> names;
    for (const auto& r : *rules) names.push_back(r.name);
    // Higher priority comes first (10 before 5), and rules with equal priority keep the order they
    // arrived in: b before d, a before c.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
    EXPECT_EQ((*rules)[0].port, 443);
    EXPECT_EQ((*rules)[0].rule_type, RuleType::Script);
    // "allow " with a trailing space is not read as allow, so the rule becomes a deny.
    EXPECT_EQ((*rules)[1].action, Policy::Deny);
    // A rule without script_timeout_ms gets 100ms; an explicit 250 is kept.
    EXPECT_EQ((*rules)[2].script_timeout_ms, 100u);
    EXPECT_EQ((*rules)[3].script_timeout_ms, 250u);
    EXPECT_FALSE((*rules)[0].rejection_message);

    auto cache = client->cached_rules_now();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->rules, *rules);
    // The identity comes from the earlier agent-info call, with the id lower-cased.
    EXPECT_EQ(cache->agent_id, "7f3e2a10-0c4b-4d8e-9a51-2b6c8d9e0f12");
    EXPECT_EQ(cache->agent_name, "rest agent");
    EXPECT_EQ(cache->agent_tags, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(cache->default_policy, Policy::Allow);
    // track_all_requests is absent from kInfo and reads as false.
    EXPECT_FALSE(cache->track_all_requests);

    // Agent info again only rewrites the identity.
    answer_json(svc, "/base/api/v1/agent-info", json{{"agent_id", "00000000-0000-4000-8000-000000000000"}, {"agent_name", "n2"},
                                                      {"agent_tags", json::array()}, {"default_policy", "deny"},
                                                      {"track_all_requests", true}});
    ASSERT_TRUE(run_async(client->get_agent_info()));
    cache = client->cached_rules_now();
    EXPECT_EQ(cache->agent_name, "n2");
    EXPECT_TRUE(cache->track_all_requests);
    // The four rules fetched earlier survive the identity update.
    EXPECT_EQ(cache->rules.size(), 4u);

    // Every request carries the API key header and goes to one of the two paths, with the doubled
    // slash collapsed.
    for (const auto& req : svc.rest_requests()) {
        EXPECT_EQ(req.header("X-API-Key"), "rest-key");
        EXPECT_TRUE(req.target == "/base/api/v1/rules" || req.target == "/base/api/v1/agent-info") << req.target;
    }
}

TEST(RestFetch, RuleWhosePatternCannotBeConvertedIsDropped) {
    FakeCentralService svc;
    // Rules with a U-label are converted to A-label form; an emoji label and a star inside a
    // non-ASCII label cannot be converted, so those rules are dropped; file paths are not host
    // names and are kept as written.
    answer_json(svc, "/api/v1/rules",
                json::array({rest_rule("u-label", 3, {{"destination_pattern", "*.Bücher.test"}}),
                             rest_rule("emoji", 2, {{"destination_pattern", "\U0001F4A9.test"}}),
                             rest_rule("star-in-label", 1, {{"destination_pattern", "bü*"}}),
                             rest_rule("file", 0, {{"destination_pattern", "/srv/\U0001F4A9"}, {"access_type", "file"}})}));
    korvane::testing::LogCapture logs("korvane_client");
    auto client = rest_client(svc);
    auto rules = run_async(client->fetch_rules());
    ASSERT_TRUE(rules) << rules.error().to_string();
    std::vector<std::string> names;
    for (const auto& r : *rules) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"u-label", "file"}));
    EXPECT_TRUE(logs.contains(R"(warning Dropping rule "emoji": destination_pattern cannot be converted to A-label form)"));
    EXPECT_TRUE(
        logs.contains(R"(warning Dropping rule "star-in-label": destination_pattern cannot be converted to A-label form)"));
    // The kept rule now matches the A-label form of its name, while a differently spelled name
    // falls through to the deny of the empty identity.
    EXPECT_TRUE(client->check_access("www.xn--bcher-kva.test", 443, "https", Scripts::Run)->allowed);
    EXPECT_FALSE(client->check_access("www.buecher.test", 443, "https", Scripts::Run)->allowed);
}

TEST(RestFetch, RulesWithoutAgentInfoGiveAnEmptyIdentityAndDeny) {
    FakeCentralService svc;
    // Agent info fails with 500, so no identity is stored before the rules arrive.
    answer_json(svc, "/api/v1/agent-info", json{{"detail", "no"}}, 500);
    answer_json(svc, "/api/v1/rules", json::array());
    auto client = rest_client(svc);
    auto info = run_async(client->get_agent_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().status(), 500);
    // The detail carries the service's error body in the client's debug form.
    EXPECT_NE(info.error().detail().find("ServiceError(ErrorResponse { detail: \"no\" })"), std::string::npos);
    auto rules = run_async(client->fetch_rules());
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->empty());
    auto cache = client->cached_rules_now();
    ASSERT_TRUE(cache);
    // The rules alone make a cache with an empty identity and default fields, whose default policy
    // denies.
    EXPECT_EQ(*cache, RuleCache{});
}

TEST(RestFetch, FailuresMapToBackendErrors) {
    FakeCentralService svc;
    answer_json(svc, "/api/v1/rules", json{{"detail", "bad key"}}, 401);
    auto client = rest_client(svc);
    auto r = run_async(client->fetch_rules());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Backend);
    EXPECT_EQ(r.error().status(), 401);
    // The full message: status, the raw body and the body parsed as an untyped value.
    EXPECT_EQ(r.error().to_string(),
              R"(Backend returned error: 401 - ResponseError(ResponseContent { status: 401, content: "{\"detail\":\"bad key\"}", )"
              R"(entity: Some(UnknownValue(Object {"detail": String("bad key")})) }))");
    // A failed fetch leaves no cache behind, so the fallback policy applies.
    EXPECT_FALSE(client->cached_rules_now());

    // A list with one unreadable element fails as a whole.
    json bad = json::array({rest_rule("a", 1), rest_rule("b", 1)});
    // Removing a required field from one element makes the whole response fail to parse as status
    // 500, instead of a partial list.
    bad[1].erase("is_active");
    answer_json(svc, "/api/v1/rules", bad);
    r = run_async(client->fetch_rules());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_NE(r.error().detail().find("missing field `is_active`"), std::string::npos);

    // Nothing listens on the unused port, so the connection is refused, and the failure is
    // reported as status 500 with a transport error in the detail.
    auto refused = KorvaneClient::new_rest_client(
        "https://127.0.0.1:" + std::to_string(korvane::testing::unused_loopback_port()), "k", 5, opts_for(svc));
    ASSERT_TRUE(refused);
    r = run_async((*refused)->fetch_rules());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_NE(r.error().detail().find("Transport("), std::string::npos);
}

// A failed fetch starts background retries that keep going until one succeeds and then stop.
TEST(RestFetch, FailedFetchIsRetriedInTheBackgroundUntilItSucceeds) {
    FakeCentralService svc;
    answer_json(svc, "/api/v1/agent-info", kInfo);
    answer_json(svc, "/api/v1/rules", json{{"detail", "later"}}, 503);
    auto client = rest_client(svc);
    boost::asio::io_context io;
    // The work guard keeps io.run from returning while the io_context is idle, so the runner
    // thread stays up for the retries.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    // use_future lets the test thread block on .get() until the coroutine finishes on the runner
    // thread.
    ASSERT_TRUE(boost::asio::co_spawn(io, client->get_agent_info(), boost::asio::use_future).get());
    ASSERT_FALSE(boost::asio::co_spawn(io, client->fetch_rules(), boost::asio::use_future).get());
    // A second failing call is made while a retry is already pending.
    ASSERT_FALSE(boost::asio::co_spawn(io, client->fetch_rules(), boost::asio::use_future).get());
    EXPECT_FALSE(client->cached_rules_now());  // fallback policy, not the service's default

    // Retries happen (one retry task only: the attempts keep their doubling gaps).
    ASSERT_TRUE(svc.wait_until([](const FakeCentralService& s) {
        int n = 0;
        for (const auto& r : s.rest_requests()) n += r.target == "/api/v1/rules";
        return n >= 4;
    }));
    // From now on the rules path succeeds, so the next retry fills the cache.
    answer_json(svc, "/api/v1/rules", json::array({rest_rule("late", 1)}));
    // Waits up to 5s, which covers several of the 200ms maximum gaps.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!client->cached_rules_now() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    auto cache = client->cached_rules_now();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->rules.size(), 1u);
    EXPECT_EQ(cache->agent_name, "rest agent");  // the held-back identity came with the rules
    EXPECT_EQ(cache->default_policy, Policy::Allow);

    // Once it succeeded, no more attempts.
    auto count = [&] {
        int n = 0;
        for (const auto& r : svc.rest_requests()) n += r.target == "/api/v1/rules";
        return n;
    };
    int after = count();
    // 500ms is longer than the 200ms maximum gap, so a retry still running would have made at
    // least one more request.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count(), after);
    // The work guard is still held, so the io_context has to be stopped before the thread can be
    // joined.
    io.stop();
    runner.join();
}

TEST(RestFetch, ConstructionChecks) {
    EXPECT_FALSE(KorvaneClient::new_rest_client("http://192.0.2.1", "k", 5));
    // An API key containing a line break cannot be placed into a header line, so construction
    // fails.
    EXPECT_FALSE(KorvaneClient::new_rest_client("https://svc.example", "k\nX: y", 5));
    EXPECT_FALSE(KorvaneClient::new_rest_client("https://svc.example", "k\r", 5));
    EXPECT_TRUE(KorvaneClient::new_rest_client("http://127.0.0.1:8080", "k", 5));
    EXPECT_TRUE(KorvaneClient::new_rest_client("http://localhost/", "k", 5));
    // An empty key and doubled trailing slashes are accepted.
    EXPECT_TRUE(KorvaneClient::new_rest_client("https://svc.example//", "", 5));
    ClientOptions bad;
    // A CA that does not parse as a certificate makes construction fail.
    bad.tls.ca_pem = "not a certificate";
    auto r = KorvaneClient::new_rest_client("https://svc.example", "k", 5, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create HTTP client");
}

// The websocket client answers fetch_rules from its cache, which is empty here, and the local-only
// client returns its own rules; neither makes a request.
TEST(RestFetch, CacheFlavoursAnswerWithoutNetwork) {
    auto ws = KorvaneClient::new_websocket_client("wss://svc.example/ws", "k", 5);
    auto r = run_async(ws->fetch_rules());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());

    LocalRule lr;
    lr.name = "x";
    lr.destination_pattern = "*";
    auto local = KorvaneClient::new_local_only({lr}, Policy::Deny, std::nullopt);
    r = run_async(local->fetch_rules());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
}
