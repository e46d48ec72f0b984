// KorvaneClient: flavours, rule cache order and identity, cache writers,
// ClientError texts and the rules_ready notifier.

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "korvane_client/client.hpp"
#include "log_capture.hpp"

namespace korvane {
namespace {

// Builds an active LocalRule that matches every destination ("*"), so the cases below differ only
// in name, priority and the active flag.
LocalRule local(std::string name, std::int32_t priority, bool active = true) {
    LocalRule r;
    r.name = std::move(name);
    r.priority = priority;
    r.is_active = active;
    r.destination_pattern = "*";
    return r;
}

// Reduces a rule list to its names, so a cache's order can be compared with one vector of strings.
std::vector<std::string> names(const std::vector<Rule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.name);
    return out;
}

// Runs one awaitable to completion on a private io_context. run() returns when no work is left,
// and get() hands back the coroutine's result or rethrows the exception it ended with.
template <class T>
T run(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

// Rules are ordered by priority, highest first, and equal priorities keep their input order: a(5),
// b(10), c(5), d(10) gives b, d, a, c. Negative priorities sort below zero, and an inactive rule
// is dropped even at priority 100.
TEST(LocalOnlyClient, CacheOrderDropsInactiveAndKeepsTies) {
    struct Case {
        std::vector<LocalRule> rules;
        std::vector<std::string> expected;
    } cases[] = {
        {{local("a", 5), local("b", 10), local("c", 5), local("d", 10)}, {"b", "d", "a", "c"}},
        {{local("neg", -1), local("zero", 0), local("off", 100, false), local("one", 1)}, {"one", "zero", "neg"}},
        {{local("x", 3, false)}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // The local-only cache exists as soon as the client is built, so the synchronous reader
        // can be checked at once.
        auto client = KorvaneClient::new_local_only(c.rules, Policy::Deny, std::nullopt);
        auto cache = client->cached_rules_now();
        ASSERT_TRUE(cache.has_value());  // present even with no rules
        EXPECT_EQ(names(cache->rules), c.expected);
    }
}

// The log line counts active rules only: two rules are passed and one is inactive, so it reads "1
// rules". A local-only client has no URL, key, API configuration or WebSocket state.
TEST(LocalOnlyClient, IdentityDefaultsAndLogLine) {
    // The capture must exist before the client is created, because the line is written during
    // new_local_only.
    testing::LogCapture logs("korvane_client");
    auto client = KorvaneClient::new_local_only({local("a", 1), local("b", 2, false)}, Policy::Allow,
                                                std::string("go away"));
    EXPECT_TRUE(logs.contains("info Initialized local-only mode with 1 rules, default policy: allow"));
    EXPECT_TRUE(client->local_only());
    EXPECT_EQ(client->flavour(), KorvaneClient::Flavour::LocalOnly);
    EXPECT_FALSE(client->ws_url());
    EXPECT_FALSE(client->api_key());
    EXPECT_FALSE(client->api_config());
    EXPECT_EQ(client->ws_state(), nullptr);

    // cached_rules() is the awaitable reader of the same cache, and run() drives it on its own
    // io_context.
    auto cache = run(client->cached_rules());
    ASSERT_TRUE(cache);
    // The agent id, name and tags are not passed in. The rejection message comes from the third
    // argument and the default policy from the second.
    EXPECT_EQ(cache->agent_id, "local");
    EXPECT_EQ(cache->agent_name, "local-agent");
    EXPECT_EQ(cache->agent_tags, std::vector<std::string>{"local"});
    EXPECT_EQ(cache->rejection_message, "go away");
    EXPECT_EQ(cache->default_policy, Policy::Allow);
    EXPECT_FALSE(cache->track_all_requests);
}

// Every LocalRule field gets a non-default value, so the equality below fails if any one of them
// is lost on the way into the cache and back.
TEST(LocalOnlyClient, RuleRoundTripKeepsEveryField) {
    LocalRule r;
    r.name = "s";
    r.action = Policy::Allow;
    r.destination_pattern = "*.example.com";
    r.access_type = "file";
    r.port = 8443;
    r.protocol = "https";
    r.priority = -7;
    r.rule_type = RuleType::Script;
    r.script_code = "return 'allow'";
    r.script_timeout_ms = 250;
    r.rejection_message = "no";
    auto client = KorvaneClient::new_local_only({r}, Policy::Deny, std::nullopt);
    auto cache = client->cached_rules_now();
    ASSERT_EQ(cache->rules.size(), 1u);
    // This equality holds only because r is still active here. The second half shows that
    // is_active is not carried through.
    EXPECT_EQ(rule_to_local_rule(cache->rules[0]), r);

    r.is_active = false;  // the way back always marks the rule active
    auto back = rule_to_local_rule(rule_from_local_rule(r));
    EXPECT_TRUE(back.is_active);
}

// Each flavour keeps only its own settings: the WebSocket client its URL, key, timeout in seconds
// and a state object, and the REST client one api_config. Neither has a rule cache until something
// stores one.
TEST(BackendClients, FlavoursHoldOnlyTheirConfiguration) {
    auto ws = KorvaneClient::new_websocket_client("wss://svc/ws", "", 7);
    EXPECT_EQ(ws->flavour(), KorvaneClient::Flavour::WebSocket);
    EXPECT_FALSE(ws->local_only());
    EXPECT_EQ(ws->ws_url(), "wss://svc/ws");
    EXPECT_EQ(ws->api_key(), "");  // empty but present
    EXPECT_EQ(ws->access_request_timeout(), std::chrono::seconds(7));
    EXPECT_FALSE(ws->api_config());
    EXPECT_NE(ws->ws_state(), nullptr);
    EXPECT_FALSE(ws->cached_rules_now());

    // new_rest_client returns a value that is tested before use, so creating the client can fail.
    // Both trailing slashes of the base URL are trimmed, as the base_url check shows.
    auto rest = KorvaneClient::new_rest_client("https://svc/api//", "key", 45);
    ASSERT_TRUE(rest);
    auto& client = *rest;
    EXPECT_EQ(client->flavour(), KorvaneClient::Flavour::Rest);
    EXPECT_FALSE(client->local_only());
    EXPECT_FALSE(client->ws_url());
    EXPECT_FALSE(client->api_key());
    ASSERT_TRUE(client->api_config());
    EXPECT_EQ(client->api_config()->base_url, "https://svc/api");
    EXPECT_EQ(client->api_config()->api_key, "key");
    EXPECT_EQ(client->api_config()->timeout, std::chrono::seconds(45));
    // The connect timeout is not an argument, yet it comes out as five seconds.
    EXPECT_EQ(client->api_config()->connect_timeout, std::chrono::seconds(5));
    EXPECT_FALSE(client->cached_rules_now());
}

// Every trailing slash goes, not just one, so a string made only of slashes ends empty. A URL
// without a trailing slash is unchanged.
TEST(BackendClients, TrailingSlashes) {
    EXPECT_EQ(trim_trailing_slashes("https://a/"), "https://a");
    EXPECT_EQ(trim_trailing_slashes("https://a/b///"), "https://a/b");
    EXPECT_EQ(trim_trailing_slashes("https://a/b"), "https://a/b");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
    EXPECT_EQ(trim_trailing_slashes(""), "");
}

// The test only demands a timeout longer than a year from UINT64_MAX seconds, so a conversion that
// wrapped to a small or negative duration would fail.
TEST(BackendClients, HugeAccessRequestTimeoutDoesNotOverflow) {
    auto ws = KorvaneClient::new_websocket_client("ws://x", "k", UINT64_MAX);
    EXPECT_GT(ws->access_request_timeout(), std::chrono::hours(24 * 365));
}

// rule_snapshot() returns a pointer-like snapshot that is tested and dereferenced. Stores and
// updates install new snapshots instead of changing the one a reader already holds.
TEST(RuleCacheWriters, StoreAndUpdateReplaceSnapshots) {
    auto client = KorvaneClient::new_websocket_client("ws://x", "k", 600);
    // An edit that leaves the cache absent stores nothing.
    client->update_rule_cache([](std::optional<RuleCache>&) {});
    EXPECT_FALSE(client->rule_snapshot());

    RuleCache c;
    c.agent_id = "id-1";
    c.agent_name = "agent";
    c.default_policy = Policy::Allow;
    c.rules = {rule_from_local_rule(local("old", 1))};
    client->store_rule_cache(c);
    // Taken before the update, so the last check can show that the update built a new snapshot
    // instead of editing this one.
    auto before = client->rule_snapshot();

    // A rules update replaces the rules and keeps the identity.
    client->update_rule_cache([](std::optional<RuleCache>& cache) {
        // A failing ASSERT here returns only from the lambda, not from the test.
        ASSERT_TRUE(cache);
        std::vector<Rule> rules = {rule_from_local_rule(local("p1", 1)), rule_from_local_rule(local("p5", 5))};
        // The callback does the sorting itself: p5 comes before p1, highest priority first, which
        // is the order the checks expect.
        sort_rules(rules);
        cache->rules = std::move(rules);
    });
    auto after = client->rule_snapshot();
    EXPECT_EQ(names(after->rules), (std::vector<std::string>{"p5", "p1"}));
    EXPECT_EQ(after->agent_id, "id-1");
    EXPECT_EQ(after->default_policy, Policy::Allow);
    // A reader holding the old snapshot keeps seeing it whole.
    EXPECT_EQ(names(before->rules), std::vector<std::string>{"old"});
}

// A writer thread swaps in whole caches of 50 rules named "a" or 70 named "b" while this thread
// reads. A snapshot whose size or rule names disagree with its agent_id would mean a reader saw
// parts of two stores.
TEST(RuleCacheWriters, ReadersNeverSeeAMix) {
    auto client = KorvaneClient::new_websocket_client("ws://x", "k", 600);
    auto make = [](const std::string& tag, std::size_t n) {
        RuleCache c;
        c.agent_id = tag;
        // Every rule carries the tag as its name, so rules from a different store show up as a
        // name mismatch.
        for (std::size_t i = 0; i < n; ++i) c.rules.push_back(rule_from_local_rule(local(tag, 0)));
        return c;
    };
    // Stored before the writer starts, so rule_snapshot() already has a cache to return on the
    // first read.
    client->store_rule_cache(make("a", 50));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Odd i stores "a" with 50 rules and even i stores "b" with 70, giving 2000 alternating
        // stores.
        for (int i = 0; i < 2000; ++i) client->store_rule_cache(make(i % 2 ? "a" : "b", i % 2 ? 50 : 70));
        stop = true;
    });
    std::size_t mixed = 0;
    // Mismatches are counted instead of asserted, so the loop keeps reading until the writer sets
    // stop.
    while (!stop) {
        auto snap = client->rule_snapshot();
        const std::size_t want = snap->agent_id == "a" ? 50 : 70;
        if (snap->rules.size() != want) ++mixed;
        for (const auto& r : snap->rules)
            if (r.name != snap->agent_id) ++mixed;
    }
    writer.join();
    EXPECT_EQ(mixed, 0u);
}

// backend(status, message) renders as "Backend returned error: <status> - <message>" and keeps the
// status for status(). to_error() carries the same text as to_string().
TEST(ClientErrorTexts, FixedTexts) {
    EXPECT_EQ(ClientError::backend(401, "Unknown error").to_string(), "Backend returned error: 401 - Unknown error");
    EXPECT_EQ(ClientError::websocket("Connect failed: refused").to_string(), "WebSocket error: Connect failed: refused");
    EXPECT_EQ(ClientError::connection_lost().to_string(), "Connection lost");
    EXPECT_EQ(ClientError::timeout().to_string(), "Access request timed out");
    EXPECT_EQ(ClientError::backend(500, "x").status(), 500);
    EXPECT_EQ(ClientError::timeout().to_error().message(), "Access request timed out");
}

// No session was ever opened, and request_access ends with connection_lost rather than any other
// error.
TEST(RequestAccess, WithoutSessionEndsAsConnectionLost) {
    auto client = KorvaneClient::new_websocket_client("ws://x", "k", 600);
    auto r = run(client->request_access("example.com", 443, "https"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClientError::connection_lost());
}

// Waits are coroutines on io. notified_within yields true when woken and false when its time runs
// out. One notify_waiters call wakes both waiters that enlisted before it.
TEST(RulesReady, WakesCurrentWaitersOnlyAndTimesOut) {
    auto client = KorvaneClient::new_websocket_client("ws://x", "k", 600);
    boost::asio::io_context io;
    // Nothing waits yet: the wake-up is not kept.
    client->rules_ready().notify_waiters();
    auto early = boost::asio::co_spawn(io, client->rules_ready().notified_within(std::chrono::milliseconds(50)),
                                       boost::asio::use_future);
    io.run();
    EXPECT_FALSE(early.get());

    // io.run() returned after running out of work, and restart() is needed before the context can
    // run again.
    io.restart();
    auto woken = boost::asio::co_spawn(io, client->rules_ready().notified_within(std::chrono::seconds(30)),
                                       boost::asio::use_future);
    auto woken2 = boost::asio::co_spawn(io, client->rules_ready().notified_within(std::chrono::seconds(30)),
                                        boost::asio::use_future);
    io.poll();  // both waiters enlisted
    // The notification comes from another thread while io.run() blocks, so it has to reach the
    // waiters across threads.
    std::thread notifier([&] { client->rules_ready().notify_waiters(); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    notifier.join();
    EXPECT_TRUE(woken.get());
    EXPECT_TRUE(woken2.get());
    // Both waits would end false after 30 s, and the 10 s bound shows they ended through the
    // notification well before that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Listeners fire on a store or update only when the rules differ from the cached ones, and on
// every notify_rules_changed call.
TEST(RuleCacheWriters, ListenersHearOfChangesOnly) {
    auto client = KorvaneClient::new_websocket_client("ws://x", "k", 600);
    int heard = 0;
    auto listener = std::make_shared<std::function<void()>>([&] { ++heard; });
    client->add_rules_listener(listener);
    RuleCache c;
    c.rules = {rule_from_local_rule(local("a", 1))};
    // Going from no cache to a cache with one rule counts as a change.
    client->store_rule_cache(c);
    EXPECT_EQ(heard, 1);
    client->store_rule_cache(c);  // the same rules again (a periodic fetch)
    client->update_rule_cache([](std::optional<RuleCache>&) {});
    EXPECT_EQ(heard, 1);
    // Clearing the rules is a change, so the listener fires a second time.
    client->update_rule_cache([](std::optional<RuleCache>& cache) { cache->rules.clear(); });
    EXPECT_EQ(heard, 2);
    client->notify_rules_changed();  // an approved access request
    EXPECT_EQ(heard, 3);
    listener.reset();  // a listener that is gone is not called
    client->store_rule_cache(RuleCache{});
    EXPECT_EQ(heard, 3);
}

}  // namespace
}  // namespace korvane
