// Beast WebSocket transport; kept apart because Beast compiles slowly.
#include "korvane_client/ws_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http_transport/dns_lookup.hpp"
#include "http_transport/service_url.hpp"
#include "util/socket_mark.hpp"

namespace korvane::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using http_transport::lookup_host;
using http_transport::parse_service_url;
using http_transport::ServiceUrl;
using http_transport::UrlKind;

namespace {

// End of stream, a truncated TLS stream and a reset all mean the peer left without a close frame,
// so they share one text.
std::string read_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return "Connection reset without closing handshake";
    if (ec == beast::error::timeout) return "operation timed out";
    return ec.message();
}

template <class Stream>
class Conn final : public WsConnection, public std::enable_shared_from_this<Conn<Stream>> {
public:
    template <class... Args>
    explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {
        // Beast calls this for ping, pong and close frames during a read. Apart from a ping while
        // stop_at_ping_ is on, it does nothing, and Beast answers pings itself.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (stop_at_ping_ && kind == websocket::frame_type::ping) {
                // Closing (not cancelling: no operation is pending while the
                // frame is handled) makes the pong and the read fail.
                got_ping_ = true;
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws_).socket().close(ignored);
            }
        });
    }

    // The flag is written directly, so the call must be made on the connection's strand, like the
    // reads.
    void stop_at_ping(bool on) override { stop_at_ping_ = on; }

    websocket::stream<Stream>& ws() { return ws_; }

    asio::awaitable<WsMessage> read() override {
        beast::flat_buffer buf;
        // as_tuple turns every failure into an error code instead of an exception, so each outcome
        // maps to a WsMessage.
        auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // got_ping_ is tested first because the ping-triggered close makes the read fail, and that
        // failure must come back as Ping, not Error. The flag is never cleared.
        if (got_ping_) co_return WsMessage{WsMessage::Kind::Ping, {}};
        // closed means the peer's close frame arrived during the read.
        if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::Closed, {}};
        if (ec) co_return WsMessage{WsMessage::Kind::Error, read_error_text(ec)};
        auto kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        co_return WsMessage{kind, beast::buffers_to_string(buf.data())};
    }

    asio::awaitable<Expected<void, std::string>> send_text(std::string text) override {
        // The write runs on the connection's strand, whichever task sends.
        co_return co_await asio::co_spawn(ws_.get_executor(), write_on_strand(this->shared_from_this(), std::move(text)),
                                          asio::use_awaitable);
    }

    void close() override {
        // Posting serialises the shutdown with reads and writes on the connection's executor. self
        // keeps the Conn alive until the posted handler runs.
        auto self = this->shared_from_this();
        asio::post(ws_.get_executor(), [self] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

private:
    // A plain function rather than a capturing lambda: g++ 12 mishandles
    // lambda coroutines whose captures own data.
    static asio::awaitable<Expected<void, std::string>> write_on_strand(std::shared_ptr<Conn> self, std::string text) {
        // Text mode is set before every write because the mode applies to the next message
        // written.
        self->ws_.text(true);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return Unexpected(ec.message());
        co_return Expected<void, std::string>{};
    }

    websocket::stream<Stream> ws_;
    bool stop_at_ping_ = false;  // both touched on the connection's strand only
    bool got_ping_ = false;
};

template <class Stream>
asio::awaitable<Expected<void, std::string>> finish_handshake(websocket::stream<Stream>& ws, const ServiceUrl& u) {
    // The handshake is limited to 30 seconds, with no idle timeout and no keep-alive pings.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    auto [ec] = co_await ws.async_handshake(u.host_header(), u.target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(ec == beast::error::timeout ? std::string("operation timed out") : ec.message());
    // Clearing the deadline left over from the TCP connect keeps it from cutting off the
    // established connection later.
    beast::get_lowest_layer(ws).expires_never();
    co_return Expected<void, std::string>{};
}

}  // namespace

asio::awaitable<Expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    std::string url, std::shared_ptr<asio::ssl::context> tls, std::chrono::milliseconds timeout) {
    // Each error carries a prefix for its stage (URL, dns, TLS), so the caller's text shows where
    // connecting failed.
    auto parsed = parse_service_url(url, UrlKind::WebSocket);
    if (!parsed) co_return Unexpected("URL error: " + parsed.error());
    const ServiceUrl& u = *parsed;
    auto ex = co_await asio::this_coro::executor;

    // The lookup gets the timeout as an absolute deadline. The TCP connect below counts its own
    // timeout afresh.
    auto endpoints = co_await lookup_host(u.host, u.port_number(), std::chrono::steady_clock::now() + timeout);
    if (!endpoints) co_return Unexpected("dns error: " + endpoints.error());

    beast::tcp_stream stream(ex);
    stream.expires_after(timeout);
    // This expiry also covers the TLS handshake and the opening handshake that run over the same
    // stream, until finish_handshake clears it.
    auto [cec, ep] = co_await stream.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return Unexpected(cec == beast::error::timeout ? std::string("operation timed out") : cec.message());
    // Nagle is turned off so that small messages go out without delay.
    stream.socket().set_option(tcp::no_delay(true));
    // The packet-steering rules let marked traffic pass ahead of the queue, so
    // the agent never decides its own connection (its SYN passes undecided).
    (void)mark_agent_socket(stream.socket().native_handle());

    if (!u.tls) {
        auto conn = std::make_shared<Conn<beast::tcp_stream>>(std::move(stream));
        auto r = co_await finish_handshake(conn->ws(), u);
        if (!r) co_return Unexpected(r.error());
        co_return std::shared_ptr<WsConnection>(conn);
    }

    if (!tls) co_return Unexpected(std::string("TLS is not configured"));
    auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), *tls);
    auto& ssl_stream = conn->ws().next_layer();
    boost::system::error_code aec;
    // SNI is sent only for a host name. An address literal parses without error and skips it.
    asio::ip::make_address(u.host, aec);
    if (aec && !SSL_set_tlsext_host_name(ssl_stream.native_handle(), u.host.c_str()))
        co_return Unexpected(std::string("cannot set TLS server name"));
    // The peer certificate is checked against u.host.
    ssl_stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto [tec] = co_await ssl_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return Unexpected("TLS error: " + (tec == beast::error::timeout ? std::string("operation timed out") : tec.message()));
    auto r = co_await finish_handshake(conn->ws(), u);
    if (!r) co_return Unexpected(r.error());
    co_return std::shared_ptr<WsConnection>(conn);
}

}  // namespace korvane::client
