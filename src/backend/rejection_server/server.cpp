/*
 * Runs the rejection server: on one strand it binds an HTTP listener and, when a CA yields a TLS
 * config, an HTTPS one on kernel-chosen ports of the given address, reports the ports once through
 * a one-shot channel, and accepts until the shutdown watch fires. Each connection runs as its own
 * detached coroutine on its own strand: it reads one chunk of the request without looking at it,
 * writes the fixed 403 response, closes its sending side and drains the peer. Every network step
 * races a steady timer through timed(). A bounded channel counts connections: accept loops fill it
 * before accepting and each Slot empties one entry when destroyed.
 */
#include "backend/rejection_server/server.hpp"

// g++ 12 mistakes the coroutine frame allocator of asio::awaitable for a
// mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend/rejection_server/cert_resolver.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace korvane::rejection_server {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using SlotChannel = asio::experimental::concurrent_channel<void(error_code)>;

auto logger() { return log::get("backend::rejection_server"); }

// System-category codes go through os_error_text with the errno value; other categories keep their
// own message.
std::string error_code_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

std::string peer_text(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

// Held by shared_ptr in serve and in every connection coroutine, so the response and TLS context
// stay alive for connections still running after the listeners close.
struct ServerShared {
    std::string response;
    std::shared_ptr<RejectionTlsConfig> tls;
    RejectionServerLimits limits;
    // The channel's buffer size is the connection limit: a successful send takes a slot, a receive
    // frees one.
    std::shared_ptr<SlotChannel> slots;
};

// Frees one connection slot when the connection ends.
class Slot {
public:
    explicit Slot(std::shared_ptr<SlotChannel> ch) : ch_(std::move(ch)) {}
    Slot(Slot&& o) noexcept : ch_(std::move(o.ch_)) {}
    Slot& operator=(Slot&&) = delete;
    // try_receive removes one queued entry, which lets an accept loop blocked in async_send go on;
    // a moved-from Slot has no channel and frees nothing.
    ~Slot() {
        if (ch_) ch_->try_receive([](error_code) {});
    }

private:
    std::shared_ptr<SlotChannel> ch_;
};

enum class Outcome { done, timed_out };

// Runs one asynchronous operation (given as a deferred operation) against the
// timer's current expiry. The operation is cancelled when the timer wins.
template <class Op>
asio::awaitable<std::pair<Outcome, error_code>> timed(Op op, asio::steady_timer& timer) {
    using namespace asio::experimental;
    // Both operations start together; wait_for_one cancels the other once the first completes, and
    // order[0] tells which finished first (0 the operation, 1 the timer).
    auto result = co_await make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
                      .async_wait(wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(result);
    // A timer win is reported as timed_out, so callers that test only the error code stop as well.
    if (order[0] == 1) co_return std::pair{Outcome::timed_out, error_code(asio::error::timed_out)};
    // std::get<1> is the operation's first completion value, its error_code; any byte count and
    // the timer's result are dropped.
    co_return std::pair{Outcome::done, error_code(std::get<1>(result))};
}

// Reads and discards what the client still sends until it closes, the time
// runs out or the byte limit is reached.
template <class Stream>
asio::awaitable<void> drain(Stream& stream, asio::steady_timer& timer, const RejectionServerLimits& limits) {
    // Data lands in a scratch buffer and is thrown away; only the count matters.
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    // One expiry covers the whole drain, not each read, so a client dribbling bytes still stops at
    // drain_timeout.
    timer.expires_after(limits.drain_timeout);
    while (total < limits.drain_limit) {
        std::size_t n = 0;
        // The token stores the byte count in n and passes only the error on, giving timed() a
        // single-error completion.
        auto op = stream.async_read_some(asio::buffer(sink), asio::deferred([&n](error_code ec, std::size_t got) {
                                             n = got;
                                             return asio::deferred.values(ec);
                                         }));
        auto [outcome, ec] = co_await timed(std::move(op), timer);
        // Any error ends the drain, including eof when the client closes, which is the normal end.
        if (outcome == Outcome::timed_out || ec) break;
        total += n;
    }
}

// The Slot parameter is never read; it lives in the coroutine frame so the slot is freed only when
// this connection's coroutine ends.
asio::awaitable<void> serve_http_rejection(tcp::socket sock, tcp::endpoint peer, std::shared_ptr<ServerShared> shared,
                                           [[maybe_unused]] Slot slot) {
    const auto& limits = shared->limits;
    asio::steady_timer timer(sock.get_executor());
    // The buffer's size caps the single read.
    std::vector<char> request(limits.request_read_limit, 0);

    // The request is never looked at: whatever happens here, the answer follows.
    timer.expires_after(limits.request_read_timeout);
    // The outcome is ignored: a timeout, an error or a partial request all lead to the same
    // response.
    co_await timed(sock.async_read_some(asio::buffer(request), asio::deferred), timer);

    timer.expires_after(limits.write_timeout);
    auto [outcome, ec] = co_await timed(asio::async_write(sock, asio::buffer(shared->response), asio::deferred), timer);
    if (ec) {
        logger()->debug("Rejection server: failed to write HTTP response to {}: {}", peer_text(peer),
                        error_code_text(ec));
    } else {
        error_code ignored;
        // Half-closing tells the client the response is complete while reading stays open;
        // draining before close keeps unread input from making the kernel send a reset that could
        // discard the response at the client.
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_await drain(sock, timer, limits);
    }
    error_code ignored;
    // Errors from shutdown and close are ignored: the connection ends either way.
    sock.close(ignored);
}

asio::awaitable<void> serve_https_rejection(tcp::socket sock, tcp::endpoint peer,
                                            std::shared_ptr<ServerShared> shared, [[maybe_unused]] Slot slot) {
    const auto& limits = shared->limits;
    asio::steady_timer timer(sock.get_executor());
    // The socket moves into the TLS stream, which owns it from here; lowest_layer() reaches it for
    // shutdown and close.
    asio::ssl::stream<tcp::socket> stream(std::move(sock), shared->tls->context);
    error_code ignored;

    timer.expires_after(limits.tls_handshake_timeout);
    auto [hs_outcome, hs_ec] =
        co_await timed(stream.async_handshake(asio::ssl::stream_base::server, asio::deferred), timer);
    // Both timeout and failure close without a response, since nothing can be written before the
    // handshake completes.
    if (hs_outcome == Outcome::timed_out) {
        logger()->debug("Rejection server: TLS handshake timeout from {}", peer_text(peer));
        stream.lowest_layer().close(ignored);
        co_return;
    }
    if (hs_ec) {
        logger()->debug("Rejection server: TLS handshake failed from {}: {}", peer_text(peer), hs_ec.message());
        stream.lowest_layer().close(ignored);
        co_return;
    }

    std::vector<char> request(limits.request_read_limit, 0);
    timer.expires_after(limits.request_read_timeout);
    // As for HTTP, the result is ignored and the response follows regardless.
    co_await timed(stream.async_read_some(asio::buffer(request), asio::deferred), timer);

    timer.expires_after(limits.write_timeout);
    auto [outcome, ec] =
        co_await timed(asio::async_write(stream, asio::buffer(shared->response), asio::deferred), timer);
    if (ec) {
        logger()->debug("Rejection server: failed to write HTTPS response to {}: {}", peer_text(peer), ec.message());
    } else {
        // close_notify, then the TCP sending side; the peer's own close_notify
        // is waited for only as long as a write may take.
        timer.expires_after(limits.write_timeout);
        // Its result is ignored: the TCP half-close and drain follow a clean exchange, a timeout
        // or an error alike.
        co_await timed(stream.async_shutdown(asio::deferred), timer);
        stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
        // next_layer() is the plain socket, so leftover bytes are read without TLS decoding.
        co_await drain(stream.next_layer(), timer, limits);
    }
    stream.lowest_layer().close(ignored);
}

// Ends when the slot channel fails, accept is aborted or the coroutine is cancelled; serve's ||
// cancels it once shutdown fires.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerShared> shared, bool tls) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        error_code ec;
        // A slot is taken before accepting: at the limit, new connections wait
        // in the kernel's backlog instead of being refused.
        co_await shared->slots->async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec));
        // An error here means the send was cancelled or the channel closed, so the loop ends.
        if (ec) co_return;
        // From here the Slot owns the taken entry: every path that leaves this iteration without
        // spawning frees it at scope end.
        Slot slot(shared->slots);
        tcp::endpoint peer;
        // Each connection gets a strand of its own, apart from the accept strand, so connections
        // can run in parallel on several threads.
        tcp::socket sock(asio::make_strand(ex));
        co_await acceptor.async_accept(sock, peer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            auto cs = co_await asio::this_coro::cancellation_state;
            // Checking the cancellation state as well ends the loop when a cancellation surfaced
            // as some error other than operation_aborted.
            if (ec == asio::error::operation_aborted || cs.cancelled() != asio::cancellation_type::none) co_return;
            // Accept errors are dropped; a short pause keeps a persistent one
            // (out of descriptors) from spinning.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        // The connection coroutine is detached: serve does not wait for it, and it keeps shared
        // and the slot alive by itself.
        auto conn_ex = sock.get_executor();
        if (tls)
            asio::co_spawn(conn_ex, serve_https_rejection(std::move(sock), peer, shared, std::move(slot)), asio::detached);
        else
            asio::co_spawn(conn_ex, serve_http_rejection(std::move(sock), peer, shared, std::move(slot)), asio::detached);
    }
}

// Port 0 lets the kernel pick a free port, read back with local_endpoint; once ec is set the later
// steps are skipped, and any failure gives nullopt after a warning.
std::optional<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const asio::ip::address_v4& address,
                                           const char* kind) {
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        logger()->warn("Failed to bind rejection {} server on {}: {}", kind, address.to_string(), error_code_text(ec));
        return std::nullopt;
    }
    auto port = acceptor.local_endpoint(ec).port();
    logger()->info("Rejection server {} listening on {}:{}", kind, address.to_string(), port);
    return acceptor;
}

// Builds the shared state, turns the CA into a TLS config, binds listeners, reports their ports
// once, then waits for shutdown or for the accept loops to end.
asio::awaitable<void> serve(std::string message, std::optional<LocalCa> ca, std::shared_ptr<ShutdownWatch> shutdown,
                            BoundPortsSender ports, asio::ip::address_v4 address, RejectionServerLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;

    auto shared = std::make_shared<ServerShared>();
    shared->response = build_rejection_response(message);
    shared->limits = limits;
    // A limit of 0 is raised to 1, so the channel always has room for at least one connection.
    shared->slots = std::make_shared<SlotChannel>(ex, limits.max_connections == 0 ? 1 : limits.max_connections);

    if (ca) {
        // The CA is moved into the resolver and the emptied optional reset; if the config fails,
        // serving goes on with HTTP only and no HTTPS listener is bound.
        auto tls = build_rejection_tls_config(create_cert_resolver(std::move(*ca)));
        ca.reset();
        if (tls)
            shared->tls = std::move(*tls);
        else
            logger()->error("Failed to build TLS config for rejection server: {}", tls.error().to_string());
    }

    auto http = bind_listener(ex, address, "HTTP");
    std::optional<tcp::acceptor> https;
    if (shared->tls) https = bind_listener(ex, address, "HTTPS");

    if (!http && !https) {
        logger()->error("Rejection server: no listeners could be started");
        // An empty BoundPorts still goes out so the receiver does not wait; send also spends the
        // sender, so its destructor sends nothing more.
        ports.send(BoundPorts{});
        co_return;
    }
    BoundPorts bound;
    error_code ec;
    if (http) bound.http_port = http->local_endpoint(ec).port();
    if (https) bound.https_port = https->local_endpoint(ec).port();
    ports.send(bound);

    // || finishes when either side does and cancels the other; && of the two loops finishes only
    // when both end.
    if (http && https)
        co_await (shutdown->wait() || (accept_loop(*http, shared, false) && accept_loop(*https, shared, true)));
    else if (http)
        co_await (shutdown->wait() || accept_loop(*http, shared, false));
    else
        co_await (shutdown->wait() || accept_loop(*https, shared, true));

    logger()->info("Rejection server shutting down");
    // Only the acceptors close here; connections already spawned run on until their own timers or
    // peers end them.
    if (http) http->close(ec);
    if (https) https->close(ec);
}

}  // namespace

// A sender dropped without send() delivers eof, so receive() returns nullopt instead of waiting
// forever.
BoundPortsSender::~BoundPortsSender() {
    if (ch_) ch_->try_send(asio::error::eof, BoundPorts{});
}

// Only the first call sends; resetting ch_ turns later calls and the destructor into no-ops.
void BoundPortsSender::send(const BoundPorts& ports) {
    if (!ch_) return;
    ch_->try_send(error_code{}, ports);
    ch_.reset();
}

// Receives at most once: afterwards ch_ is null and each further call returns nullopt at once, as
// does the eof from a dropped sender.
asio::awaitable<std::optional<BoundPorts>> BoundPortsReceiver::receive() {
    if (!ch_) co_return std::nullopt;
    error_code ec;
    BoundPorts ports = co_await ch_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    ch_.reset();
    if (ec) co_return std::nullopt;
    co_return ports;
}

std::pair<BoundPortsSender, BoundPortsReceiver> make_bound_ports_channel(const asio::any_io_executor& ex) {
    // Capacity 1 lets the sender's single try_send succeed before anyone is receiving.
    auto ch = std::make_shared<detail::BoundPortsChannel>(ex, 1);
    return {BoundPortsSender(ch), BoundPortsReceiver(ch)};
}

// Content-Length counts the message's bytes, not characters; e.g. "Blocked" gives "Content-Length:
// 7" and a 7-byte body after the blank line.
std::string build_rejection_response(std::string_view message) {
    std::string out = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(message.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += message;
    return out;
}

asio::awaitable<void> run_rejection_server(std::string message, std::optional<LocalCa> ca,
                                           std::shared_ptr<ShutdownWatch> shutdown, BoundPortsSender ports,
                                           boost::asio::ip::address_v4 address, RejectionServerLimits limits) {
    // One strand for the listeners and the accept loops: the runtime may run
    // on several threads, and cancellation must not race the operations.
    auto ex = co_await asio::this_coro::executor;
    // Awaiting the spawned serve means run_rejection_server completes only after the listeners are
    // closed.
    co_await asio::co_spawn(asio::make_strand(ex),
                            serve(std::move(message), std::move(ca), std::move(shutdown), std::move(ports), address,
                                  limits),
                            asio::use_awaitable);
}

}  // namespace korvane::rejection_server
