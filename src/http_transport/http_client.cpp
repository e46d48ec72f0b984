// Beast lives here and in the WebSocket transport only: these translation
// units compile slowly, everything else sees the small interface.
#include "util/debug_quote.hpp"
#include "http_transport/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "http_transport/dns_lookup.hpp"
#include "http_transport/service_url.hpp"
#include "util/socket_mark.hpp"
#include "util/text.hpp"

namespace korvane::http_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Holds the TLS context that create builds once. Each request gets its own shared_ptr copy of it,
// so a request in flight keeps the context alive.
struct HttpClient::Ctx {
    std::shared_ptr<asio::ssl::context> tls;
};

namespace {

// Supplies the kind names for HttpError::debug. The return after the switch covers a Kind value
// outside the listed enumerators.
std::string_view kind_name(HttpError::Kind k) {
    switch (k) {
        case HttpError::Kind::Builder: return "Builder";
        case HttpError::Kind::Connect: return "Connect";
        case HttpError::Kind::Timeout: return "Timeout";
        case HttpError::Kind::Request: return "Request";
        case HttpError::Kind::Body: return "Body";
    }
    return "Request";
}

// Rejects text that could split or end a header line: CR, LF or NUL anywhere. A name (name true)
// must also be non-empty and hold only printable ASCII with no space or colon, so "X-Key" passes
// while "X Key" and "" fail. Values may hold spaces and bytes above 0x7f.
bool header_text_ok(std::string_view s, bool name) {
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == 0) return false;
        if (name && (c <= 0x20 || c == ':' || c >= 0x7f)) return false;
    }
    return !name || !s.empty();
}

// True when make_address parses host as an IPv4 or IPv6 address. Such hosts get no SNI, which
// carries only host names.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

HttpError err(HttpError::Kind k, const std::string& url, std::string msg) {
    return HttpError{k, url, std::move(msg)};
}

// Only a Beast stream time-out becomes Timeout. Any other error keeps the kind the caller passes
// for the stage that failed.
HttpError::Kind kind_of(const boost::system::error_code& ec, HttpError::Kind otherwise) {
    if (ec == beast::error::timeout) return HttpError::Kind::Timeout;
    return otherwise;
}

// Time-outs get the same wording lookup_host uses at its deadline, so both paths read alike.
std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "operation timed out";
    return ec.message();
}

// The whole exchange runs on one strand so the time-out handlers and the
// coroutine never touch the resolver or the stream at the same time.
asio::awaitable<Expected<HttpResponse, HttpError>> do_get(HttpClientOptions opts, std::shared_ptr<asio::ssl::context> tls,
                                                          std::string url, HttpHeaders headers) {
    // Parsing with UrlKind::Http also refuses plain http towards a non-loopback host. Such a URL
    // therefore fails here as Builder, before any traffic.
    auto parsed = parse_service_url(url, UrlKind::Http);
    if (!parsed) co_return Unexpected(err(HttpError::Kind::Builder, url, "invalid URL: " + parsed.error()));
    const ServiceUrl& u = *parsed;
    // Headers are checked before the look-up, so a bad header costs no network traffic.
    for (const auto& [name, value] : headers)
        if (!header_text_ok(name, true) || !header_text_ok(value, false))
            co_return Unexpected(err(HttpError::Kind::Builder, url, fmt::format("invalid value for header {}", name)));

    auto ex = co_await asio::this_coro::executor;
    // The exchange has two deadlines. connect_deadline bounds look-up, TCP connect and TLS
    // handshake, and is the earlier of the two. With 30 s and 5 s, set-up must end by now+5 s and
    // everything by now+30 s; with request_timeout 3 s, set-up also ends at now+3 s.
    const auto deadline = Clock::now() + opts.request_timeout;
    const auto connect_deadline = std::min(deadline, Clock::now() + opts.connect_timeout);

    auto endpoints = co_await lookup_host(u.host, u.port_number(), connect_deadline);
    if (!endpoints) {
        // The resolver's text is not inspected. Only having passed the deadline tells a time-out
        // from any other look-up failure.
        if (Clock::now() >= connect_deadline) co_return Unexpected(err(HttpError::Kind::Timeout, url, "operation timed out"));
        co_return Unexpected(err(HttpError::Kind::Connect, url, "dns error: " + endpoints.error()));
    }

    // Builds an HTTP/1.1 GET with no body. User headers follow Host in the order given, and insert
    // keeps duplicate names.
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.host_header());
    for (const auto& [name, value] : headers) req.insert(name, value);

    http::response_parser<http::string_body> parser;
    // The body limit from the options and a 64 KiB header limit bound what the parser accepts;
    // going over either makes the read fail.
    parser.body_limit(opts.body_limit);
    parser.header_limit(64 * 1024);
    beast::flat_buffer buf;

    // Shared tail for plain and TLS streams. It moves the lowest layer's expiry to the overall
    // deadline, then writes, reads the header and reads the body in turn, mapping each failure to
    // its stage's kind. Its by-reference captures stay valid because it is only awaited inside
    // do_get.
    auto finish = [&](auto& stream) -> asio::awaitable<Expected<HttpResponse, HttpError>> {
        auto& lowest = beast::get_lowest_layer(stream);
        lowest.expires_at(deadline);
        auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) co_return Unexpected(err(kind_of(wec, HttpError::Kind::Request), url, describe(wec)));
        auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
        (void)hn;
        if (hec) co_return Unexpected(err(kind_of(hec, HttpError::Kind::Request), url, describe(hec)));
        auto [bec, bn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        if (bec) co_return Unexpected(err(kind_of(bec, HttpError::Kind::Body), url, "error decoding response body: " + describe(bec)));
        auto res = parser.release();
        HttpResponse out;
        // Header fields are copied in received order, with names as sent.
        out.status = res.result_int();
        for (const auto& f : res.base()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        out.body = std::move(res.body());
        co_return out;
    };

    beast::tcp_stream tcp_stream(ex);
    // async_connect tries each resolved endpoint in order until one connects, all within
    // connect_deadline.
    tcp_stream.expires_at(connect_deadline);
    auto [cec, ep] = co_await tcp_stream.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return Unexpected(err(kind_of(cec, HttpError::Kind::Connect), url, "error trying to connect: " + describe(cec)));
    // Nagle is turned off so the small request is sent without waiting for an acknowledgement.
    tcp_stream.socket().set_option(tcp::no_delay(true));
    // The packet-steering rules let marked traffic pass ahead of the queue, so
    // the agent never decides its own connection (its SYN passes undecided).
    (void)mark_agent_socket(tcp_stream.socket().native_handle());

    // Plain http reaches this branch only for loopback hosts, since parse_service_url refused the
    // rest. Shutdown errors are ignored because the result is already settled.
    if (!u.tls) {
        auto r = co_await finish(tcp_stream);
        boost::system::error_code ignored;
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return r;
    }

    // The TCP stream moves into the TLS stream, keeping its connect-time expiry; tcp_stream is not
    // used after this.
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls);
    // Only host names get SNI, not IP literals. host_name_verification then checks the certificate
    // against u.host, on top of the peer verification the context requires.
    if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), u.host.c_str()))
        co_return Unexpected(err(HttpError::Kind::Connect, url, "cannot set TLS server name"));
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    // The handshake counts as set-up, so it runs under the connect deadline until finish moves the
    // expiry on.
    beast::get_lowest_layer(tls_stream).expires_at(connect_deadline);
    auto [tec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return Unexpected(err(kind_of(tec, HttpError::Kind::Connect), url, "TLS handshake failed: " + describe(tec)));
    auto r = co_await finish(tls_stream);
    boost::system::error_code ignored;
    beast::get_lowest_layer(tls_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
}

}  // namespace

std::string HttpError::debug() const {
    return fmt::format("HttpError {{ kind: {}, url: {}, message: {} }}", kind_name(kind), debug_quote(url), debug_quote(message));
}

// Scans headers linearly and returns the first match, ignoring ASCII case; no match gives nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals_ascii(n, name)) return v;
    }
    return std::nullopt;
}

// The TLS context is built once here, so a bad CA or a missing trust store fails at creation
// rather than per request. The private constructor means clients exist only as shared_ptr.
Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions opts) {
    auto tls = make_client_tls_context(opts.tls);
    if (!tls) return Unexpected(tls.error());
    auto ctx = std::make_shared<Ctx>();
    ctx->tls = std::move(*tls);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(opts), std::move(ctx)));
}

// Each call runs do_get on a fresh strand of the caller's executor and awaits it. The options are
// passed by value, so concurrent calls share only the TLS context.
asio::awaitable<Expected<HttpResponse, HttpError>> HttpClient::get(std::string url, HttpHeaders headers) const {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), do_get(opts_, ctx_->tls, std::move(url), std::move(headers)),
                                      asio::use_awaitable);
}

}  // namespace korvane::http_transport
