// The WebSocket session against the fake central service: authentication,
// pings, rule updates, reconnection and access requests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "korvane_client/client.hpp"
#include "korvane_client/ws_session.hpp"
#include "korvane_client/ws_state.hpp"
#include "support/fake_central.hpp"
#include "support/test_pki.hpp"
#include "util/log.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::testing::AccessReplyPlan;
using korvane::testing::FakeCentralService;
using korvane::testing::WsFrame;
using nlohmann::json;

namespace {

// Collects the client's log lines for the lifetime of the capture.
class LogCapture {
public:
    // The ring buffer keeps the last 4096 formatted lines, so contains only sees that much recent
    // output.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        logger_ = log::get("korvane_client");
        old_level_ = logger_->level();
        // Each line reads as the level name, a space, then the message.
        sink_->set_pattern("%l %v");
        // The sink is added next to the logger's existing sinks, not instead of them.
        logger_->sinks().push_back(sink_);
        // Debug level, so messages at debug and above reach the sink during the test.
        logger_->set_level(spdlog::level::debug);
    }
    // Removes only this sink and restores the saved level, so later tests find the logger as it
    // was.
    ~LogCapture() {
        auto& s = logger_->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
        logger_->set_level(old_level_);
    }
    bool contains(const std::string& text) const {
        for (const auto& l : sink_->last_formatted())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Polls every 5 ms until the deadline.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(text)) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last check after the deadline, so a line logged at the final moment still counts.
        return contains(text);
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_;
};

// Short timings keep the tests quick. Auth times out after 300 ms, pings go out every 100 ms, and
// reconnect waits start at 100 ms with a 400 ms cap.
Timing fast_timing() {
    Timing t;
    t.auth_reply_timeout = 300ms;
    t.ping_interval = 100ms;
    t.initial_reconnect_delay = 100ms;
    t.max_reconnect_delay = 400ms;
    t.ws_connect_timeout = 2s;
    return t;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

// Builds a deny rule whose pattern comes from its name: rule("low", 1) gives *.low.test. The extra
// members are merged over it, so is_active false can be added.
json rule(const std::string& name, int priority, json extra = json::object()) {
    json r = {{"name", name}, {"action", "deny"}, {"destination_pattern", "*." + name + ".test"}, {"priority", priority}};
    r.update(extra);
    return r;
}

// The fake service, a WebSocket client for it and the task running its loop
// on two runtime threads.
class WsSessionTest : public ::testing::Test {
protected:
    // Builds the client with the fake service's CA trusted, then spawns the WebSocket loop.
    // Running the io_context on two threads lets the test thread block on request futures while
    // the loop keeps working.
    void start(Timing timing = fast_timing(), std::uint64_t access_timeout_secs = 5, std::string url = "") {
        ClientOptions opts;
        opts.timing = timing;
        opts.tls.ca_pem = svc.ca_pem();
        // An empty url means the fake service's own WebSocket URL.
        client = KorvaneClient::new_websocket_client(url.empty() ? svc.ws_url() : url, "test-key", access_timeout_secs, opts);
        boost::asio::co_spawn(io, run_websocket_loop(client), boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        // The work guard would keep run from returning, so the io_context must be stopped before
        // the threads can be joined.
        io.stop();
        for (auto& t : threads) t.join();
    }
    // A non-null current sender is the test's sign that the session has authenticated.
    bool authenticated() const { return client->ws_state()->current_sender() != nullptr; }
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> aw) {
        return boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    }
    std::future<Expected<ServerDecision, ClientError>> ask(std::string dest = "blocked.example.com") {
        return spawn(client->request_access(dest, 443, "https"));
    }
    std::size_t pending() const {
        // Reads the size under the client's own mutex for that table, because the loop threads
        // change it at the same time.
        std::lock_guard lk(client->ws_state()->pending_mu);
        return client->ws_state()->pending_requests.size();
    }
    std::size_t mapped() const {
        std::lock_guard lk(client->ws_state()->id_map_mu);
        return client->ws_state()->request_id_map.size();
    }

    // Members are destroyed in reverse order: threads, work guard and io_context first, then the
    // client, then the service. The log capture goes last, so lines logged during shutdown still
    // find its sink.
    LogCapture logs;
    FakeCentralService svc;
    std::shared_ptr<KorvaneClient> client;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
};

TEST_F(WsSessionTest, AuthOkFillsCacheWakesWaitersAndStartsPinging) {
    svc.set_auth_ok({{"agent_id", "a-1"}, {"agent_name", "agent one"}, {"agent_tags", {"x"}}, {"default_policy", "ALLOW"},
                     {"rejection_message", "go away"}},
                    json::array({rule("low", 1), rule("high", 5), rule("off", 9, {{"is_active", false}})}));
    ClientOptions opts;
    opts.timing = fast_timing();
    opts.tls.ca_pem = svc.ca_pem();
    // Built by hand rather than through start, so the rules_ready waiter is queued before the loop
    // is spawned and cannot miss auth_ok.
    client = KorvaneClient::new_websocket_client(svc.ws_url(), "test-key", 5, opts);
    // Becomes true if rules_ready is notified within 10 s.
    auto woken = spawn(client->rules_ready().notified_within(10s));
    boost::asio::co_spawn(io, run_websocket_loop(client), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });

    ASSERT_TRUE(woken.get());
    auto cache = client->cached_rules_now();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->agent_id, "a-1");
    EXPECT_EQ(cache->agent_name, "agent one");
    EXPECT_EQ(cache->default_policy, Policy::Allow);
    EXPECT_EQ(cache->rejection_message, "go away");
    // Three rules were sent, but the inactive one is dropped. The other two are sorted by
    // priority, so high (5) comes before low (1).
    ASSERT_EQ(cache->rules.size(), 2u);
    EXPECT_EQ(cache->rules[0].name, "high");
    // The policy is logged in lower case although auth_ok sent ALLOW, and the count is 2 because
    // the inactive rule is gone.
    EXPECT_TRUE(logs.wait_for("WS auth_ok: agent=agent one, policy=allow, rules=2"));
    EXPECT_TRUE(logs.wait_for("WebSocket authenticated successfully"));

    // First ping at once, then one per interval; each pong is read.
    ASSERT_TRUE(svc.wait_for_message("ping", 3, 2s));
    auto frames = svc.frames();
    ASSERT_GE(frames.size(), 2u);
    // Frame 0 is the auth message and frame 1 the first ping, so nothing is sent between them.
    EXPECT_EQ(frames[0].data, R"({"api_key":"test-key","type":"auth"})");
    EXPECT_EQ(frames[1].data, R"({"type":"ping"})");
    EXPECT_TRUE(logs.wait_for("Received pong from server"));
    // All of this ran over a single connection, with no reconnect.
    EXPECT_EQ(svc.ws_connections(), 1);

    // fetch_rules in this flavour answers from the cache.
    auto fetched = spawn(client->fetch_rules()).get();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->size(), 2u);
    EXPECT_TRUE(logs.contains("Using 2 rules from WebSocket handshake"));
}

TEST_F(WsSessionTest, PingFramesBinaryMessagesAndServerErrorsKeepTheConnection) {
    start();
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    // A ping control frame, a binary frame, a server error, non-JSON text and an unknown type must
    // each be handled without ending the session.
    svc.push_ping("hello");
    svc.push_binary(std::string("\x00\x01", 2));
    svc.push_text(R"({"type":"error","message":"overloaded","code":503})");
    svc.push_text("not json");
    svc.push_text(R"({"type":"something_new"})");
    // The pong must echo the ping's payload.
    ASSERT_TRUE(svc.wait_until([](const FakeCentralService& s) {
        for (const auto& f : s.frames())
            if (f.kind == WsFrame::Kind::Pong && f.data == "hello") return true;
        return false;
    }));
    // The numeric code 503 is not read as a code, so it is shown as unknown.
    EXPECT_TRUE(logs.wait_for("Server error: overloaded (code: unknown)"));
    EXPECT_TRUE(logs.wait_for("Failed to parse server message:"));
    EXPECT_TRUE(logs.wait_for("Unknown server message type: something_new"));
    // The pause is longer than a ping interval, giving any failure-driven reconnect time to show
    // in the connection count.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(svc.ws_connections(), 1);
    EXPECT_TRUE(authenticated());
}

TEST_F(WsSessionTest, RuleUpdatesReplaceTheRulesAndKeepTheIdentity) {
    start();
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    const auto before = *client->cached_rules_now();
    // rules_updated replaces only the rules, and the identity fields from auth_ok stay.
    svc.push_text(json{{"type", "rules_updated"}, {"rules", {rule("one", 1), rule("five", 5)}}}.dump());
    ASSERT_TRUE(eventually([&] { return client->cached_rules_now()->rules.size() == 2; }));
    auto after = *client->cached_rules_now();
    // The updated rules are also sorted by priority: five (5) before one (1).
    EXPECT_EQ(after.rules[0].name, "five");
    EXPECT_EQ(after.agent_id, before.agent_id);
    EXPECT_EQ(after.agent_tags, before.agent_tags);
    EXPECT_TRUE(logs.wait_for("Rules updated via WS: 2 rules"));

    // A rules_updated with no rules member empties the list rather than being ignored.
    svc.push_text(R"({"type":"rules_updated"})");
    ASSERT_TRUE(eventually([&] { return client->cached_rules_now()->rules.empty(); }));
    EXPECT_EQ(client->cached_rules_now()->agent_name, before.agent_name);
}

TEST_F(WsSessionTest, AuthFailuresEndTheAttemptAndReconnect) {
    struct Case {
        std::optional<std::string> reply;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {R"({"type":"auth_error","message":"bad key"})", "WebSocket connection error: Backend returned error: 401 - bad key"},
        {R"({"type":"auth_error"})", "WebSocket connection error: Backend returned error: 401 - Unknown error"},
        {std::nullopt, "WebSocket connection error: WebSocket error: Auth response timeout"},
        {R"({"type":"pong"})", "WebSocket connection error: WebSocket error: Unexpected message type: pong"},
        {"{oops", "WebSocket connection error: WebSocket error: Invalid JSON:"},
    };
    // One client runs through every case. After changing the fake's reply, the test waits for two
    // more connections, so at least one attempt made wholly under the new reply has failed.
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        svc.set_auth_reply(c.reply);
        int before = svc.ws_connections();
        ASSERT_TRUE(eventually([&] { return svc.ws_connections() >= before + 2; }, 10s));
        EXPECT_TRUE(logs.contains(c.logged));
        // No rules are cached after any of these failures.
        EXPECT_FALSE(client->cached_rules_now());
    }
}

TEST_F(WsSessionTest, ReconnectWaitsDoubleToTheLimitAndStartOverAfterAuthentication) {
    svc.set_refuse_websocket(true);
    Timing timing = fast_timing();
    timing.initial_reconnect_delay = 200ms;
    timing.max_reconnect_delay = 800ms;
    start(timing);
    // Six accepted attempts give five gaps to measure.
    ASSERT_TRUE(eventually([&] { return svc.ws_connections() >= 6; }, 15s));
    auto t = svc.ws_accept_times();
    auto gap = [&](size_t i) { return std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count(); };
    // 200, 400, 800, 800 ms, plus the set-up of each attempt
    EXPECT_GE(gap(1), 180);
    EXPECT_LT(gap(1), 380);
    EXPECT_GE(gap(2), 380);
    EXPECT_LT(gap(2), 780);
    // The third and fourth gaps both show the 800 ms cap: the wait stops doubling there.
    EXPECT_GE(gap(3), 780);
    EXPECT_GE(gap(4), 780);
    EXPECT_LT(gap(4), 1500);
    EXPECT_TRUE(logs.contains("Reconnecting in 200ms..."));

    // A session that authenticates resets the wait (else it would be 800 ms).
    svc.set_refuse_websocket(false);
    ASSERT_TRUE(eventually([&] { return authenticated(); }, 5s));
    int n = svc.ws_connections();
    auto dropped_at = std::chrono::steady_clock::now();
    // Dropping right after authentication should give the initial 200 ms wait. That stays under
    // 700 ms even with set-up, while the doubled wait would be at least 800 ms.
    svc.drop();
    ASSERT_TRUE(eventually([&] { return svc.ws_connections() > n; }, 5s));
    auto waited = svc.ws_accept_times().back() - dropped_at;
    EXPECT_LT(waited, 700ms);
    // A dropped connection shows up as a read error, not as a clean close.
    EXPECT_TRUE(logs.contains("WebSocket connection error: WebSocket error: WS read error:"));
}

TEST_F(WsSessionTest, PingFrameInPlaceOfTheAuthReplyEndsTheAttempt) {
    // There is no auth reply and the auth timeout is 5 s, so only the ping frame can end the
    // attempt within the 3 s the test waits.
    svc.set_auth_reply(std::nullopt);
    Timing timing = fast_timing();
    timing.auth_reply_timeout = 5s;
    start(timing);
    ASSERT_TRUE(svc.wait_for_message("auth"));
    svc.push_ping("p");
    EXPECT_TRUE(logs.wait_for("WebSocket connection error: WebSocket error: Expected text message for auth", 3s));
}

TEST_F(WsSessionTest, CloseFrameIsACleanEnd) {
    start();
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    // A close frame is logged as a clean end, and the loop still goes on to reconnect.
    svc.push_close();
    EXPECT_TRUE(logs.wait_for("WebSocket connection closed by server"));
    EXPECT_TRUE(logs.wait_for("WebSocket connection closed cleanly"));
    // Two connections plus a fresh authentication show that the reconnect followed the close.
    ASSERT_TRUE(eventually([&] { return svc.ws_connections() == 2 && authenticated(); }));
    // The last rules stay while disconnected and are replaced on the next auth_ok.
    EXPECT_TRUE(client->cached_rules_now());
}

TEST_F(WsSessionTest, AccessRequestApprovedAndRefused) {
    start();
    ASSERT_TRUE(eventually([&] { return authenticated(); }));

    // With the fake's default reply the request is approved.
    auto approved = ask("api.example.com").get();
    ASSERT_TRUE(approved) << approved.error().to_string();
    EXPECT_TRUE(approved->approved);
    auto sent = svc.wait_for_message("access_request");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->at("destination"), "api.example.com");
    EXPECT_EQ(sent->at("port"), 443);
    EXPECT_EQ(sent->at("protocol"), "https");
    EXPECT_EQ(sent->at("context"), "Blocked by agent rule evaluation");
    const std::string req_id = sent->at("req_id");
    // 36 characters with a 4 at index 14 is the text layout of a version 4 UUID.
    EXPECT_EQ(req_id.size(), 36u);
    EXPECT_EQ(req_id[14], '4');
    EXPECT_TRUE(logs.wait_for("Access decision for req_id " + req_id + ": approved"));
    EXPECT_TRUE(logs.wait_for("Sent access request " + req_id + " for api.example.com"));

    // A refusal comes back as a decision with approved false and the server's reason, not as an
    // error.
    svc.set_access_reply({AccessReplyPlan::Mode::Refuse, "not today", 0ms});
    auto refused = ask().get();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->approved);
    EXPECT_EQ(refused->reason, "not today");
    // The pending slot is removed once the request is answered.
    EXPECT_EQ(pending(), 0u);

    // Every request gets its own id.
    auto second = svc.wait_for_message("access_request", 2);
    ASSERT_TRUE(second);
    EXPECT_NE(second->at("req_id"), req_id);
}

TEST_F(WsSessionTest, AccessRequestPendingThenDecidedThroughTheServiceId) {
    start();
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    // The fake first answers pending, then after 200 ms sends a decision that names the request by
    // the service's id (db-1 in the log). The client maps that id back to its own req_id.
    svc.set_access_reply({AccessReplyPlan::Mode::PendingThenApprove, std::nullopt, 200ms});
    auto answer = ask();
    // While the request is pending, the mapping exists and the future is not yet ready.
    ASSERT_TRUE(eventually([&] { return mapped() == 1; }));
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
    auto r = answer.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->approved);
    // The mapping is removed together with the decision.
    EXPECT_EQ(mapped(), 0u);
    EXPECT_TRUE(logs.wait_for("Access request pending: req_id="));
    EXPECT_TRUE(logs.wait_for("Access decision for db_id db-1 → req_id "));

    svc.set_access_reply({AccessReplyPlan::Mode::PendingThenRefuse, "policy", 50ms});
    r = ask().get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->approved);
    EXPECT_EQ(r->reason, "policy");
}

TEST_F(WsSessionTest, AccessRequestTimesOutAndLeavesNothingBehind) {
    // An access timeout of 1 s, against a service that never answers.
    start(fast_timing(), 1);
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    svc.set_access_reply({AccessReplyPlan::Mode::Silence, std::nullopt, 0ms});
    auto started = std::chrono::steady_clock::now();
    auto r = ask().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClientError::timeout());
    // The wait lasts about the full 1 s timeout, with 900 ms allowing for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(pending(), 0u);

    // A late answer finds neither slot nor mapping.
    auto req = svc.wait_for_message("access_request");
    ASSERT_TRUE(req);
    // The late decision is only logged, since its db_id was never mapped.
    svc.push_text(json{{"type", "access_decision"}, {"status", "approved"}, {"access_request_id", "db-late"}}.dump());
    EXPECT_TRUE(logs.wait_for("Access decision for db_id db-late has no matching mapping (decision: approved)"));
    // A decision that carries no id of either kind is logged as well.
    svc.push_text(json{{"type", "access_decision"}, {"status", "approved"}}.dump());
    EXPECT_TRUE(logs.wait_for("Access access_decision message has neither req_id nor access_request_id"));
}

TEST_F(WsSessionTest, PendingRequestTimesOutAndItsMappingGoes) {
    start(fast_timing(), 1);
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    // The 1 s timeout comes before the decision, which is delayed 5 s, so the pending request
    // fails and its mapping is removed.
    svc.set_access_reply({AccessReplyPlan::Mode::PendingThenApprove, std::nullopt, 5s});
    auto r = ask();
    ASSERT_TRUE(eventually([&] { return mapped() == 1; }));
    auto result = r.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ClientError::timeout());
    EXPECT_EQ(mapped(), 0u);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(WsSessionTest, AccessRequestLostWithTheConnection) {
    start(fast_timing(), 30);
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    // The 10 s delayed decisions keep both requests pending, each with a mapping, when the
    // connection drops.
    svc.set_access_reply({AccessReplyPlan::Mode::PendingThenApprove, std::nullopt, 10s});
    auto a = ask("a.example.com");
    auto b = ask("b.example.com");
    ASSERT_TRUE(eventually([&] { return mapped() == 2; }));
    auto dropped_at = std::chrono::steady_clock::now();
    svc.drop();
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_EQ(ra.error(), ClientError::connection_lost());
    EXPECT_EQ(rb.error(), ClientError::connection_lost());
    // Both fail with connection_lost well before the 30 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 2s);
    // The id table is emptied with the slots.
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(mapped(), 0u);
}

TEST_F(WsSessionTest, RequestWhileDisconnectedFailsAtOnce) {
    svc.set_auth_reply(std::nullopt);  // never authenticated
    start(fast_timing(), 30);
    ASSERT_TRUE(eventually([&] { return svc.ws_connections() >= 1; }));
    auto started = std::chrono::steady_clock::now();
    // Without an authenticated sender, the request fails at once with connection_lost, and nothing
    // is sent or left pending.
    auto r = ask().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClientError::connection_lost());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(svc.text_messages_of_type("access_request").empty());
}

TEST_F(WsSessionTest, AWaitingRequestDoesNotHoldUpOthers) {
    start(fast_timing(), 30);
    ASSERT_TRUE(eventually([&] { return authenticated(); }));
    // The first request gets no answer at all.
    svc.set_access_reply({AccessReplyPlan::Mode::Silence, std::nullopt, 0ms});
    auto slow = ask("slow.example.com");
    ASSERT_TRUE(svc.wait_for_message("access_request", 1));
    // Later requests are approved at once. They must finish within 3 s while the first still
    // waits, so a waiting request does not block the others.
    svc.set_access_reply({AccessReplyPlan::Mode::Approve, std::nullopt, 0ms});
    std::vector<std::future<Expected<ServerDecision, ClientError>>> fast;
    for (int i = 0; i < 5; ++i) fast.push_back(ask("fast" + std::to_string(i) + ".example.com"));
    for (auto& f : fast) {
        ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->approved);
    }
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
    // Only the silent request still holds a slot.
    EXPECT_EQ(pending(), 1u);
    // Pings went on meanwhile.
    auto pings = svc.text_messages_of_type("ping").size();
    EXPECT_TRUE(eventually([&] { return svc.text_messages_of_type("ping").size() > pings; }));
}

TEST_F(WsSessionTest, TlsIsVerifiedAndPlainWsOnlyOnLoopback) {
    // A client that trusts another CA never authenticates.
    ClientOptions opts;
    opts.timing = fast_timing();
    // A freshly generated CA that the service's certificate does not chain to.
    opts.tls.ca_pem = korvane::testing::TestPki::generate().ca_pem;
    client = KorvaneClient::new_websocket_client(svc.ws_url(), "test-key", 5, opts);
    boost::asio::co_spawn(io, run_websocket_loop(client), boost::asio::detached);
    auto plain = KorvaneClient::new_websocket_client("ws://192.0.2.1/ws", "test-key", 5, opts);
    boost::asio::co_spawn(io, run_websocket_loop(plain), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    EXPECT_TRUE(logs.wait_for("WebSocket connection error: WebSocket error: Connect failed: TLS error"));
    EXPECT_TRUE(logs.wait_for("Connect failed: URL error: plain ws to 192.0.2.1 would send the API key unencrypted"));
    // Neither client ever sent an auth message to the service.
    EXPECT_TRUE(svc.text_messages_of_type("auth").empty());
    EXPECT_FALSE(client->cached_rules_now());
}

TEST(WsSessionPlain, PlainWsOnLoopbackWorks) {
    // A service without TLS, whose plain ws URL is accepted and leads to cached rules.
    FakeCentralService svc(korvane::testing::FakeCentralOptions{.tls = false});
    ClientOptions opts;
    opts.timing = fast_timing();
    auto client = KorvaneClient::new_websocket_client(svc.ws_url(), "k", 5, opts);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_websocket_loop(client), boost::asio::detached);
    std::thread t([&] { io.run(); });
    EXPECT_TRUE(eventually([&] { return client->cached_rules_now().has_value(); }));
    // The loop keeps reconnecting and never runs out of work, so run returns only after stop.
    io.stop();
    t.join();
}

}  // namespace
