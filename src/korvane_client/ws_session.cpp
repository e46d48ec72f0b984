/*
 * Runs the agent's WebSocket link to the central service and the access requests carried over it.
 * run_websocket_loop runs one session at a time on a fresh strand, empties the shared
 * WebSocketState after each and waits a doubling delay. A session authenticates, stores the rule
 * cache, publishes its connection as sender, then reads messages while a pinger writes.
 * request_access registers a slot under a random req_id, writes through the sender under
 * sender_lock, and waits for handle_server_message to route the answer back. Where both maps are
 * held, pending_mu is taken before id_map_mu.
 */
#include "korvane_client/ws_session.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvane_client/ws_protocol.hpp"
#include "korvane_client/ws_state.hpp"
#include "util/log.hpp"

namespace korvane {

using nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("korvane_client"); }

ClientError ws_error(std::string text) { return ClientError::websocket(std::move(text)); }

// Formats 16 random bytes as a 36-character version-4 UUID: byte 6 gets high nibble 4 and byte 8
// top bits 10, so the third group starts with 4 and the fourth with 8, 9, a or b.
std::string new_req_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The CSPRNG failing is not expected; ids only need to be unique.
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t n = ++counter ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
        // The fallback fills both 8-byte halves from one 64-bit number, lowest byte first, mixing
        // the counter with the clock.
        for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(n >> ((i % 8) * 8));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Whole seconds, as the reconnect line shows them.
std::string delay_text(std::chrono::milliseconds d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // Sub-second waits would print as 0s: 500ms prints 500ms, 1500ms prints 1s, zero prints 0s.
    if (secs == 0 && d.count() > 0) return fmt::format("{}ms", d.count());
    return fmt::format("{}s", secs);
}

// Looks the waiter up by req_id, then by the service's access_request_id through request_id_map. A
// req_id entry whose slot has expired is erased and handled as no match, so the fallback can log
// it. Entries are removed before sending, so a second answer finds nothing.
void deliver_decision(WebSocketState& st, const std::string& type, const wsproto::AccessAnswer& a) {
    auto log = logger();
    // Any status other than exactly approved is a denial.
    ServerDecision decision{a.status == "approved", a.reason};

    if (!a.req_id.empty()) {
        std::shared_ptr<DecisionChannel> slot;
        {
            std::lock_guard lk(st.pending_mu);
            auto it = st.pending_requests.find(a.req_id);
            if (it != st.pending_requests.end()) {
                slot = it->second.lock();
                st.pending_requests.erase(it);
                if (!a.access_request_id.empty()) {
                    std::lock_guard ik(st.id_map_mu);
                    st.request_id_map.erase(a.access_request_id);
                }
            }
        }
        if (slot) {
            // The slot's entry is already erased, so this slot receives only this one value.
            slot->try_send(boost::system::error_code{}, decision);
            log->info("Access decision for req_id {}: {}", a.req_id, a.status);
            return;
        }
    }
    if (!a.access_request_id.empty()) {
        std::optional<std::string> req_id;
        {
            std::lock_guard ik(st.id_map_mu);
            auto it = st.request_id_map.find(a.access_request_id);
            if (it != st.request_id_map.end()) {
                req_id = std::move(it->second);
                st.request_id_map.erase(it);
            }
        }
        if (!req_id) {
            log->warn("Access decision for db_id {} has no matching mapping (decision: {}). Was the access_response received?",
                      a.access_request_id, a.status);
            return;
        }
        std::shared_ptr<DecisionChannel> slot;
        {
            std::lock_guard lk(st.pending_mu);
            auto it = st.pending_requests.find(*req_id);
            if (it != st.pending_requests.end()) {
                slot = it->second.lock();
                st.pending_requests.erase(it);
            }
        }
        if (slot) {
            slot->try_send(boost::system::error_code{}, decision);
            log->info("Access decision for db_id {} → req_id {}: {}", a.access_request_id, *req_id, a.status);
        } else {
            log->warn("Access decision for db_id {} → req_id {} arrived after waiter timed out: {}", a.access_request_id,
                      *req_id, a.status);
        }
        return;
    }
    // Reached only when req_id led to no live slot and there is no access_request_id.
    if (a.req_id.empty()) {
        log->warn("Access {} message has neither req_id nor access_request_id — cannot resolve any waiter (status: {})", type,
                  a.status);
        return;
    }
    log->debug("Access decision for req_id {} matches no waiting request: {}", a.req_id, a.status);
}

// Dispatches by type text; a message without a string type gets an empty type and lands in the
// unknown branch.
void handle_server_message(KorvaneClient& client, WebSocketState& st, const json& msg) {
    auto log = logger();
    const std::string type = wsproto::message_type(msg);
    if (type == "pong") {
        log->debug("Received pong from server");
    } else if (type == "error") {
        auto e = wsproto::read_server_error(msg);
        log->warn("Server error: {} (code: {})", e.message, e.code);
    } else if (type == "rules_updated") {
        auto it = msg.find("rules");
        auto rules = it != msg.end() ? wsproto::read_rules(*it) : std::vector<Rule>{};
        log->info("Rules updated via WS: {} rules", rules.size());
        // Only an existing cache has its rules replaced; before auth_ok stored one, the update is
        // dropped. A missing or non-array rules member empties the list.
        client.update_rule_cache([&](std::optional<RuleCache>& cache) {
            if (cache) cache->rules = std::move(rules);
        });
    } else if (type == "access_response" || type == "access_decision") {
        auto a = wsproto::read_access_answer(msg);
        // A pending response carries no decision: it records which access_request_id the later
        // access_decision will name, and the waiter keeps waiting.
        if (type == "access_response" && a.status == "pending") {
            if (!a.access_request_id.empty() && !a.req_id.empty()) {
                {
                    std::lock_guard ik(st.id_map_mu);
                    st.request_id_map[a.access_request_id] = a.req_id;
                }
                log->debug("Access request pending: req_id={} mapped to db_id={}", a.req_id, a.access_request_id);
            } else {
                log->debug("Access request {} is pending, waiting for decision (no db_id mapping — sanic protocol regression?)",
                           a.req_id);
            }
            return;
        }
        // An approval changes what the rules allow: verdicts cached before it are dropped.
        if (a.status == "approved") client.notify_rules_changed();
        deliver_decision(st, type, a);
    } else {
        log->debug("Unknown server message type: {}", type);
    }
}

// Empties the connection state after a connection: drops the send half,
// fails every waiting request with ConnectionLost and forgets the service's
// ids of those requests.
asio::awaitable<void> clear_connection_state(WebSocketState& st) {
    {
        // Taking sender_lock first lets a writer mid-message finish before the handle is cleared;
        // later writers find no sender.
        auto guard = co_await st.sender_lock.lock();
        st.set_sender(nullptr);
    }
    std::unordered_map<std::string, std::weak_ptr<DecisionChannel>> dropped;
    {
        std::lock_guard lk(st.pending_mu);
        // The table is swapped out under the lock and slots closed afterwards, so no waiter wakes
        // while pending_mu is held; each woken waiter returns ConnectionLost.
        dropped.swap(st.pending_requests);
        std::lock_guard ik(st.id_map_mu);
        st.request_id_map.clear();
    }
    for (auto& [id, weak] : dropped)
        if (auto slot = weak.lock()) slot->close();
}

}  // namespace

asio::awaitable<SessionOutcome> run_websocket_session(std::shared_ptr<KorvaneClient> client) {
    SessionOutcome out;
    // Each early exit returns a copy of out with the error set; authenticated stays false.
    auto fail_with = [&](ClientError e) {
        out.error = std::move(e);
        return out;
    };
    auto& st = *client->ws_state();
    const Timing& timing = client->options().timing;
    if (!client->ws_url()) co_return fail_with(ws_error("No WebSocket URL configured"));
    if (!client->api_key()) co_return fail_with(ws_error("No API key configured"));

    std::shared_ptr<asio::ssl::context> tls;
    // A TLS context is built only for a URL starting with wss: or WSS:; other URLs connect without
    // one.
    if (client->ws_url()->rfind("wss:", 0) == 0 || client->ws_url()->rfind("WSS:", 0) == 0) {
        auto ctx = http_transport::make_client_tls_context(client->options().tls);
        if (!ctx) co_return fail_with(ws_error("Connect failed: " + ctx.error()));
        tls = *ctx;
    }
    auto connected = co_await client::WsConnection::connect(*client->ws_url(), tls, timing.ws_connect_timeout);
    if (!connected) co_return fail_with(ws_error("Connect failed: " + connected.error()));
    std::shared_ptr<client::WsConnection> conn = *connected;

    // Authentication.
    if (auto sent = co_await conn->send_text(wsproto::encode_auth(*client->api_key())); !sent) {
        conn->close();
        co_return fail_with(ws_error("Failed to send auth: " + sent.error()));
    }
    auto ex = co_await asio::this_coro::executor;
    conn->stop_at_ping(true);  // the reply to "auth" must be a text message
    asio::steady_timer auth_timer(ex, timing.auth_reply_timeout);
    // The read races the auth timer; the first to finish cancels the other, and index 1 means the
    // timer won.
    auto first = co_await (conn->read() || auth_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        conn->close();
        co_return fail_with(ws_error("Auth response timeout"));
    }
    client::WsMessage reply = std::get<0>(std::move(first));
    using K = client::WsMessage::Kind;
    if (reply.kind == K::Closed) co_return fail_with(ws_error("Connection closed during auth"));
    if (reply.kind == K::Error) co_return fail_with(ws_error("WS error during auth: " + reply.data));
    if (reply.kind != K::Text) {
        conn->close();
        co_return fail_with(ws_error("Expected text message for auth"));
    }
    json msg;
    try {
        msg = json::parse(reply.data);
    } catch (const json::parse_error& e) {
        conn->close();
        co_return fail_with(ws_error(std::string("Invalid JSON: ") + e.what()));
    }
    const std::string type = wsproto::message_type(msg);
    if (type == "auth_error") {
        conn->close();
        // A rejected key surfaces as a backend error with status 401 and the service's message.
        co_return fail_with(ClientError::backend(401, wsproto::text_member(msg, "message").value_or("Unknown error")));
    }
    if (type != "auth_ok") {
        conn->close();
        co_return fail_with(ws_error("Unexpected message type: " + type));
    }
    conn->stop_at_ping(false);
    // Cache stored, then sender published, then waiters woken, so a woken waiter finds both rules
    // and a connection to write on.
    RuleCache cache = wsproto::read_auth_ok(msg);
    auto log = logger();
    log->info("WS auth_ok: agent={}, policy={}, rules={}", cache.agent_name, fmt_policy(cache.default_policy),
              cache.rules.size());
    client->store_rule_cache(std::move(cache));
    {
        auto guard = co_await st.sender_lock.lock();
        st.set_sender(conn);
    }
    out.authenticated = true;
    client->rules_ready().notify_waiters();
    log->info("WebSocket authenticated successfully");

    // Serving: the reader and the pinger run side by side on this strand;
    // whichever ends first ends the connection.
    bool ping_failed = false;
    auto pinger = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ex);
        // Ticks follow a fixed schedule: with a 30 s interval a slow send does not push the next
        // ping back, and a missed tick fires at once.
        auto next = Clock::now();  // first ping at once; late ticks are not skipped
        for (;;) {
            t.expires_at(next);
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            // A timer error, such as cancellation when the reader ends first, stops the pinger
            // without marking a failure.
            if (ec) co_return;
            next += timing.ping_interval;
            // Pings take sender_lock like every writer, so a ping never interleaves with an
            // access_request.
            auto guard = co_await st.sender_lock.lock();
            auto sender = st.current_sender();
            if (!sender || !co_await sender->send_text(wsproto::encode_ping())) {
                ping_failed = true;
                co_return;
            }
        }
    };
    auto reader = [&]() -> asio::awaitable<std::optional<ClientError>> {
        for (;;) {
            client::WsMessage m = co_await conn->read();
            switch (m.kind) {
                case K::Text: {
                    json j;
                    try {
                        j = json::parse(m.data);
                    } catch (const json::parse_error& e) {
                        log->warn("Failed to parse server message: {}", e.what());
                        // A malformed message is logged and skipped; the connection stays up.
                        break;
                    }
                    handle_server_message(*client, st, j);
                    break;
                }
                case K::Binary:
                case K::Ping: break;
                case K::Closed:
                    log->info("WebSocket connection closed by server");
                    co_return std::nullopt;
                case K::Error: co_return ws_error("WS read error: " + m.data);
            }
        }
    };
    // Index 0 is the reader's result, an error or none on server close. Index 1 means the pinger
    // ended, a failure only if a send failed.
    auto served = co_await (reader() || pinger());
    conn->close();  // a write still under way fails now
    if (served.index() == 0) out.error = std::get<0>(std::move(served));
    else if (ping_failed) out.error = ws_error("Failed to send ping");
    co_return out;
}

asio::awaitable<void> run_websocket_loop(std::shared_ptr<KorvaneClient> client) {
    auto log = logger();
    const Timing timing = client->options().timing;
    auto ex = co_await asio::this_coro::executor;
    auto delay = timing.initial_reconnect_delay;
    for (;;) {
        log->info("Connecting to WebSocket at {}", client->ws_url().value_or("?"));
        // Each session gets a new strand, which run_websocket_session requires, so reader and
        // pinger never run at once.
        auto strand = asio::make_strand(ex);
        SessionOutcome outcome = co_await asio::co_spawn(strand, run_websocket_session(client), asio::use_awaitable);
        if (!outcome.error) log->info("WebSocket connection closed cleanly");
        else log->warn("WebSocket connection error: {}", outcome.error->to_string());

        // Cleared after every session, clean or failed, so waiters on this connection learn it is
        // gone before the reconnect wait.
        if (client->ws_state()) co_await clear_connection_state(*client->ws_state());
        // A session that authenticated proves the service is reachable again.
        if (outcome.authenticated) delay = timing.initial_reconnect_delay;
        log->info("Reconnecting in {}...", delay_text(delay));
        asio::steady_timer t(ex, delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        // With 1 s initial and 60 s maximum, failing sessions wait 1, 2, 4, 8, 16, 32, 60, 60 s.
        // After an authenticated session the wait is the initial delay again.
        delay = std::min(delay * 2, timing.max_reconnect_delay);
    }
}

// Returns the decision, Timeout when none comes within access_request_timeout_, or ConnectionLost
// when there is no state or sender, or the connection is cleared while waiting.
asio::awaitable<Expected<ServerDecision, ClientError>> KorvaneClient::request_access(std::string destination,
                                                                                      std::optional<std::uint16_t> port,
                                                                                      std::string protocol) {
    if (!ws_state_) co_return Unexpected(ClientError::connection_lost());
    auto& st = *ws_state_;
    auto ex = co_await asio::this_coro::executor;
    const std::string req_id = new_req_id();

    // The slot is in place before the request leaves, so an immediate answer finds it.
    auto slot = std::make_shared<DecisionChannel>(ex, 1);
    {
        std::lock_guard lk(st.pending_mu);
        st.pending_requests[req_id] = slot;
    }
    auto remove_slot = [&] {
        std::lock_guard lk(st.pending_mu);
        auto it = st.pending_requests.find(req_id);
        // Erases only an entry still holding this request's own slot, compared by owner; an entry
        // an answer or clearing already took is left alone.
        if (it != st.pending_requests.end() && !it->second.owner_before(slot) && !slot.owner_before(it->second))
            st.pending_requests.erase(it);
    };

    const std::string text = wsproto::encode_access_request(destination, port, protocol, req_id);
    auto log = logger();
    log->debug("WS: about to send access_request req_id={} bytes={}", req_id, text.size());
    {
        auto guard = co_await st.sender_lock.lock();
        auto sender = st.current_sender();
        if (!sender) {
            remove_slot();
            co_return Unexpected(ClientError::connection_lost());
        }
        auto sent = co_await sender->send_text(text);
        if (!sent) {
            remove_slot();
            co_return Unexpected(ClientError::websocket("Failed to send access_request: " + sent.error()));
        }
    }
    log->info("Sent access request {} for {} ({} bytes flushed to socket)", req_id, destination, text.size());

    // The wait holds no lock and belongs to this request alone.
    auto timed_out = [&]() -> Unexpected<ClientError> {
        remove_slot();
        std::lock_guard ik(st.id_map_mu);
        // The request's db-id mapping is found by value, since its key is the service's id.
        std::erase_if(st.request_id_map, [&](const auto& kv) { return kv.second == req_id; });
        return Unexpected(ClientError::timeout());
    };
    std::optional<ServerDecision> ready;
    // Takes a decision that arrived while the send was flushing, without starting a timer.
    slot->try_receive([&](boost::system::error_code ec, ServerDecision d) {
        if (!ec) ready = std::move(d);
    });
    if (ready) co_return std::move(*ready);
    // A zero or negative timeout gives Timeout at once unless the answer is already in.
    if (access_request_timeout_.count() <= 0) co_return timed_out();

    asio::steady_timer timer(ex, access_request_timeout_);
    auto r = co_await (slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
        auto [ec, decision] = std::get<0>(std::move(r));
        // A channel error means clear_connection_state closed the slot: the connection ended
        // before a decision.
        if (ec) co_return Unexpected(ClientError::connection_lost());
        co_return decision;
    }
    co_return timed_out();
}

}  // namespace korvane
