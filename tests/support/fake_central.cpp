// The fake central service. Everything runs on the service's one io thread;
// the test thread reaches it through posted handlers and the state mutex.
#include "support/fake_central.hpp"

#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_pki.hpp"

namespace korvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Compares ASCII case-insensitively, as HTTP header names require. Values go through unsigned char
// because std::tolower on a negative char is undefined. Strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// One outgoing action for a session's write loop; `data` is ignored for Close and Drop.
struct Out {
    enum class Kind { Text, Binary, Ping, Close, Drop } kind;
    std::string data;
};

// Lets Impl hold the current session and post to it without knowing whether its stream is plain
// TCP or TLS.
struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void enqueue(Out o) = 0;
};

}  // namespace

struct FakeCentralService::Impl {
    FakeCentralOptions opts;
    const TestPki& pki = TestPki::shared();
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // Guards the fields below it up to accept_times, and db_counter, which the test thread and the
    // io thread both reach.
    mutable std::mutex mu;
    std::map<std::string, RestAnswer> answers;
    std::vector<RecordedRequest> requests;
    bool auth_default = true;
    std::optional<std::string> auth_reply;
    json agent_info = FakeCentralService::default_agent_info();
    json rules = json::array();
    bool answer_pings = true;
    AccessReplyPlan access;
    bool refuse_ws = false;
    std::vector<WsFrame> frames;
    int connections = 0;
    std::vector<FakeClock::time_point> accept_times;
    // The most recently accepted WebSocket session; push_* and drop send only to it, and do
    // nothing while it is empty.
    std::shared_ptr<SessionBase> current;  // touched on the io thread only
    int db_counter = 0;

    // Timestamps with FakeClock under the mutex, so the test thread can read a consistent frame
    // list at any time.
    void record(int conn, WsFrame::Kind kind, std::string data) {
        std::lock_guard lk(mu);
        frames.push_back(WsFrame{kind, std::move(data), conn, FakeClock::now()});
    }

    asio::awaitable<void> accept_loop();
    template <class Stream>
    asio::awaitable<void> serve(Stream stream);
    template <class Stream>
    asio::awaitable<void> rest(Stream& stream, http::request<http::string_body> req);
    template <class Stream>
    asio::awaitable<void> websocket_session(Stream stream, http::request<http::string_body> req, int conn);
    std::vector<Out> replies_to(const std::string& text, bool first);
    void plan_delayed(std::shared_ptr<SessionBase> s, std::chrono::milliseconds delay, Out o);
};

namespace {

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    explicit Session(Stream s) : ws(std::move(s)) {}
    websocket::stream<Stream> ws;

    // The queue and writing_ are touched only inside the handler posted to the stream's executor,
    // so calls from any thread are serialised. A new write loop starts only when none is running,
    // which keeps at most one websocket write in flight. shared_from_this requires the session to
    // be owned by a shared_ptr, and `self` keeps it alive until the handler runs.
    void enqueue(Out o) override {
        auto self = this->shared_from_this();
        asio::post(ws.get_executor(), [self, o = std::move(o)]() mutable {
            self->queue_.push_back(std::move(o));
            if (!self->writing_) {
                self->writing_ = true;
                asio::co_spawn(self->ws.get_executor(), self->write_loop(), asio::detached);
            }
        });
    }

private:
    // Drains the queue in order. Items enqueued while a write is awaited are appended and picked
    // up by this same loop, because writing_ stays true until the queue is empty. `self` keeps the
    // session alive across the awaits.
    asio::awaitable<void> write_loop() {
        auto self = this->shared_from_this();
        while (!queue_.empty()) {
            Out o = std::move(queue_.front());
            queue_.pop_front();
            boost::system::error_code ec;
            switch (o.kind) {
                case Out::Kind::Text:
                case Out::Kind::Binary: {
                    // Sets whether the next message goes out as a text or a binary frame.
                    ws.text(o.kind == Out::Kind::Text);
                    auto [e, n] = co_await ws.async_write(asio::buffer(o.data), asio::as_tuple(asio::use_awaitable));
                    (void)n;
                    ec = e;
                    break;
                }
                case Out::Kind::Ping: {
                    // websocket::ping_data holds at most 125 bytes, the control-frame limit.
                    auto [e] = co_await ws.async_ping(websocket::ping_data(o.data.c_str()), asio::as_tuple(asio::use_awaitable));
                    ec = e;
                    break;
                }
                case Out::Kind::Close: {
                    auto [e] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
                    ec = e;
                    break;
                }
                // Closes the TCP socket without a close frame, so the peer sees an abrupt loss.
                // The error is set so the rest of the queue is discarded.
                case Out::Kind::Drop: {
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    beast::get_lowest_layer(ws).socket().close(ignored);
                    ec = asio::error::operation_aborted;
                    break;
                }
            }
            // After any failed write the stream is unusable, so pending output is dropped rather
            // than tried again.
            if (ec) {
                queue_.clear();
                break;
            }
        }
        // Cleared last, so the next enqueue starts a fresh loop.
        writing_ = false;
    }

    std::deque<Out> queue_;
    bool writing_ = false;
};

}  // namespace

// The JSON is parsed without exceptions, and anything other than an object with a string "type"
// gives an empty type. Only the first text message of a connection can be answered as auth. By
// default it gets auth_ok with the current agent_info and rules; after set_auth_reply it gets that
// text, or nothing when none was set. A later "auth" gets no reply, and "ping" gets a pong while
// answer_pings is on.
std::vector<Out> FakeCentralService::Impl::replies_to(const std::string& text, bool first) {
    std::vector<Out> out;
    json msg = json::parse(text, nullptr, false);
    std::string type = msg.is_object() && msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
    std::lock_guard lk(mu);
    if (first && type == "auth") {
        if (auth_default) {
            json ok = {{"type", "auth_ok"}, {"agent_info", agent_info}, {"rules", rules}};
            out.push_back({Out::Kind::Text, ok.dump()});
        } else if (auth_reply) {
            out.push_back({Out::Kind::Text, *auth_reply});
        }
    } else if (type == "ping" && answer_pings) {
        out.push_back({Out::Kind::Text, json{{"type", "pong"}}.dump()});
    }
    return out;
}

namespace {
// Waits on a timer, then queues the message; the shared_ptr keeps the session alive until then. If
// the connection has ended meanwhile, the write fails and is discarded.
asio::awaitable<void> send_later(asio::io_context& io, std::shared_ptr<SessionBase> s, std::chrono::milliseconds delay, Out o) {
    asio::steady_timer t(io, delay);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    s->enqueue(std::move(o));
}
}  // namespace

void FakeCentralService::Impl::plan_delayed(std::shared_ptr<SessionBase> s, std::chrono::milliseconds delay, Out o) {
    asio::co_spawn(io, send_later(io, std::move(s), delay, std::move(o)), asio::detached);
}

// Each accepted connection is served in its own coroutine, wrapped in TLS when the options ask for
// it. The loop ends on the first accept error, for example when io is stopped.
asio::awaitable<void> FakeCentralService::Impl::accept_loop() {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        beast::tcp_stream stream(std::move(sock));
        if (opts.tls) {
            asio::co_spawn(io, serve(beast::ssl_stream<beast::tcp_stream>(std::move(stream), tls)), asio::detached);
        } else {
            asio::co_spawn(io, serve(std::move(stream)), asio::detached);
        }
    }
}

template <class Stream>
asio::awaitable<void> FakeCentralService::Impl::serve(Stream stream) {
    // Only the TLS stream type needs a handshake, chosen at compile time.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Exactly one HTTP request is read per connection: either a WebSocket upgrade or a single REST
    // exchange.
    auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    // The connection is counted and its accept time recorded even when WebSockets are refused, so
    // tests can see the attempts that were refused.
    if (websocket::is_upgrade(req)) {
        int conn;
        bool refuse;
        {
            std::lock_guard lk(mu);
            conn = ++connections;
            accept_times.push_back(FakeClock::now());
            refuse = refuse_ws;
        }
        if (refuse) co_return;  // dropping the stream closes the socket
        co_await websocket_session(std::move(stream), std::move(req), conn);
        co_return;
    }
    co_await rest(stream, std::move(req));
}

template <class Stream>
asio::awaitable<void> FakeCentralService::Impl::rest(Stream& stream, http::request<http::string_body> req) {
    // The request is recorded before it is answered. Answers are looked up by the exact target,
    // query string included, and an unknown target gets a JSON 404.
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    RestAnswer answer;
    {
        std::lock_guard lk(mu);
        requests.push_back(rec);
        auto it = answers.find(rec.target);
        if (it != answers.end()) answer = it->second;
        else answer = RestAnswer{404, std::string("application/json"), R"({"detail":"Not Found"})", {}};
    }
    if (answer.delay.count() > 0) {
        asio::steady_timer t(io, answer.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The request's HTTP version is echoed back. keep_alive(false) matches serving one request per
    // connection.
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Shutting down the sending side marks the end of the response; the socket itself closes when
    // the stream is destroyed on return.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class Stream>
asio::awaitable<void> FakeCentralService::Impl::websocket_session(Stream stream, http::request<http::string_body> req,
                                                                  int conn) {
    // Made with make_shared because enqueue and write_loop rely on shared_from_this.
    auto s = std::make_shared<Session<Stream>>(std::move(stream));
    // Records received control frames. Any kind other than ping or pong is recorded as Close.
    s->ws.control_callback([this, conn](websocket::frame_type kind, beast::string_view payload) {
        WsFrame::Kind k = kind == websocket::frame_type::ping   ? WsFrame::Kind::Ping
                          : kind == websocket::frame_type::pong ? WsFrame::Kind::Pong
                                                                : WsFrame::Kind::Close;
        record(conn, k, std::string(payload));
    });
    // Completes the upgrade with the request already read in serve.
    auto [aec] = co_await s->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // A newer session takes over as current, so an older connection that is still open stops
    // getting pushes.
    current = s;
    bool first = true;
    for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await s->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
        std::string data = beast::buffers_to_string(buf.data());
        // Binary frames are only recorded: they get no reply and leave `first` set, so a binary
        // message before auth does not use up the auth turn.
        if (!s->ws.got_text()) {
            record(conn, WsFrame::Kind::Binary, data);
            continue;
        }
        record(conn, WsFrame::Kind::Text, data);
        // Replies to auth or ping go out before any access reply to the same message.
        for (auto& o : replies_to(data, first)) s->enqueue(std::move(o));
        first = false;

        json msg = json::parse(data, nullptr, false);
        // Each access_request gets a fresh id from a counter shared across connections ("db-1",
        // "db-2", ...). The reply plan is copied under the mutex, so a plan changed later affects
        // only later requests.
        if (!msg.is_object() || msg.value("type", json()) != "access_request") continue;
        std::string req_id = msg.value("req_id", std::string());
        AccessReplyPlan plan;
        std::string db_id;
        {
            std::lock_guard lk(mu);
            plan = access;
            db_id = "db-" + std::to_string(++db_counter);
        }
        using M = AccessReplyPlan::Mode;
        // The reason is added to every response except "pending".
        auto response = [&](const char* type, const std::string& status, bool with_req, bool with_db) {
            json j = {{"type", type}, {"status", status}};
            if (with_req) j["req_id"] = req_id;
            if (with_db) j["access_request_id"] = db_id;
            if (plan.reason && status != "pending") j["reason"] = *plan.reason;
            return Out{Out::Kind::Text, j.dump()};
        };
        switch (plan.mode) {
            case M::Approve: s->enqueue(response("access_response", "approved", true, true)); break;
            case M::Refuse: s->enqueue(response("access_response", "denied", true, true)); break;
            // A pending response first. After decision_delay an access_decision follows, which
            // carries the access_request_id but not the req_id.
            case M::PendingThenApprove:
            case M::PendingThenRefuse:
                s->enqueue(response("access_response", "pending", true, true));
                plan_delayed(s, plan.decision_delay,
                             response("access_decision", plan.mode == M::PendingThenApprove ? "approved" : "denied",
                                      false, true));
                break;
            // No reply at all, so the client's request stays unanswered.
            case M::Silence: break;
        }
    }
    // A newer session may already have replaced this one, so current is cleared only if it still
    // points here.
    if (current == s) current.reset();
}

// Case-insensitive lookup that returns the value of the first header with that name.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

FakeCentralService::FakeCentralService(FakeCentralOptions opts) : impl_(std::make_shared<Impl>()) {
    impl_->opts = opts;
    auto& tls = impl_->tls;
    tls.use_certificate_chain(asio::buffer(impl_->pki.server_cert_pem));
    tls.use_private_key(asio::buffer(impl_->pki.server_key_pem), asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address(opts.address), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping io leaves pending coroutines unresumed; join makes sure no handler is still running
// while the members are destroyed.
FakeCentralService::~FakeCentralService() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeCentralService::port() const { return impl_->port; }
std::string FakeCentralService::base_url() const {
    const std::string& host = impl_->opts.host.empty() ? impl_->opts.address : impl_->opts.host;
    return std::string(impl_->opts.tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->port);
}
std::string FakeCentralService::ws_url() const {
    const std::string& host = impl_->opts.host.empty() ? impl_->opts.address : impl_->opts.host;
    return std::string(impl_->opts.tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(impl_->port) + "/ws";
}
const std::string& FakeCentralService::ca_pem() const { return impl_->pki.ca_pem; }

void FakeCentralService::set_rest_answer(const std::string& target, RestAnswer answer) {
    std::lock_guard lk(impl_->mu);
    impl_->answers[target] = std::move(answer);
}
std::vector<RecordedRequest> FakeCentralService::rest_requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}
// nullopt means the auth message gets no reply at all.
void FakeCentralService::set_auth_reply(std::optional<std::string> text) {
    std::lock_guard lk(impl_->mu);
    impl_->auth_default = false;
    impl_->auth_reply = std::move(text);
}
void FakeCentralService::set_auth_ok(json agent_info, json rules) {
    std::lock_guard lk(impl_->mu);
    impl_->auth_default = true;
    impl_->agent_info = std::move(agent_info);
    impl_->rules = std::move(rules);
}
void FakeCentralService::set_answer_pings(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->answer_pings = on;
}
void FakeCentralService::set_access_reply(AccessReplyPlan plan) {
    std::lock_guard lk(impl_->mu);
    impl_->access = std::move(plan);
}
void FakeCentralService::set_refuse_websocket(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->refuse_ws = on;
}

json FakeCentralService::default_agent_info() {
    return {{"agent_id", "7f3e2a10-0c4b-4d8e-9a51-2b6c8d9e0f12"},
            {"agent_name", "test-agent"},
            {"agent_tags", json::array({"ci", "fake"})},
            {"default_policy", "deny"},
            {"track_all_requests", false}};
}

std::vector<WsFrame> FakeCentralService::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}
std::vector<json> FakeCentralService::text_messages_of_type(const std::string& type) const {
    std::vector<json> out;
    for (const auto& f : frames()) {
        if (f.kind != WsFrame::Kind::Text) continue;
        json j = json::parse(f.data, nullptr, false);
        if (j.is_object() && j.value("type", json()) == type) out.push_back(std::move(j));
    }
    return out;
}
int FakeCentralService::ws_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections;
}
std::vector<FakeClock::time_point> FakeCentralService::ws_accept_times() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accept_times;
}

namespace {
// current may be touched only on the io thread, so the push is posted there; with no session open
// the message is silently dropped.
void post_out(FakeCentralService::Impl* impl, Out o) {
    asio::post(impl->io, [impl, o = std::move(o)]() mutable {
        if (impl->current) impl->current->enqueue(std::move(o));
    });
}
}  // namespace

void FakeCentralService::push_text(std::string text) { post_out(impl_.get(), {Out::Kind::Text, std::move(text)}); }
void FakeCentralService::push_binary(std::string data) { post_out(impl_.get(), {Out::Kind::Binary, std::move(data)}); }
void FakeCentralService::push_ping(std::string payload) { post_out(impl_.get(), {Out::Kind::Ping, std::move(payload)}); }
void FakeCentralService::push_close() { post_out(impl_.get(), {Out::Kind::Close, {}}); }
void FakeCentralService::drop() { post_out(impl_.get(), {Out::Kind::Drop, {}}); }

// The predicate is checked before the deadline, so a condition that is already true still succeeds
// with a zero timeout. Otherwise it is checked again every 5 ms.
bool FakeCentralService::wait_until(const std::function<bool(const FakeCentralService&)>& pred,
                                    std::chrono::milliseconds timeout) const {
    auto deadline = FakeClock::now() + timeout;
    for (;;) {
        if (pred(*this)) return true;
        if (FakeClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// `n` counts from 1: n = 2 returns the second text message of that type, once at least two have
// been recorded, or nullopt on timeout.
std::optional<json> FakeCentralService::wait_for_message(const std::string& type, std::size_t n,
                                                         std::chrono::milliseconds timeout) const {
    std::optional<json> found;
    wait_until(
        [&](const FakeCentralService& s) {
            auto msgs = s.text_messages_of_type(type);
            if (msgs.size() < n) return false;
            found = msgs[n - 1];
            return true;
        },
        timeout);
    return found;
}

// Binds port 0 on loopback so the kernel picks a free port, then releases it at once; the port is
// not held for the caller.
std::uint16_t unused_loopback_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();  // closed again when `a` goes
}

}  // namespace korvane::testing
