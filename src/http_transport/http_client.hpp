#pragma once
// A small HTTPS/HTTP GET client for the central service's REST API.
// One connection per request; redirects are never followed (the API key must
// not reach another host). Plain http only towards loopback hosts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_transport/tls.hpp"
#include "util/expected.hpp"

namespace korvane::http_transport {

struct HttpClientOptions {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};  // whole request
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};   // TCP + TLS set-up
    TlsOptions tls;
    std::size_t body_limit = 64u << 20;
};

// The client's own failure, shown as its debug description.
struct HttpError {
    enum class Kind { Builder, Connect, Timeout, Request, Body };
    Kind kind = Kind::Request;
    std::string url;
    std::string message;
    // e.g. HttpError { kind: Connect, url: "https://x/api", message: "Connection refused" }
    std::string debug() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    unsigned status = 0;
    HttpHeaders headers;  // in received order, names as received
    std::string body;
    // First header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    // Fails when the TLS settings cannot be loaded.
    static Expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions opts);

    // GET url with the headers in the given order (Host is added). Safe to call
    // from several tasks at once.
    boost::asio::awaitable<Expected<HttpResponse, HttpError>> get(std::string url, HttpHeaders headers) const;

    const HttpClientOptions& options() const { return opts_; }

private:
    struct Ctx;
    HttpClient(HttpClientOptions opts, std::shared_ptr<Ctx> ctx) : opts_(std::move(opts)), ctx_(std::move(ctx)) {}
    HttpClientOptions opts_;
    std::shared_ptr<Ctx> ctx_;
};

}  // namespace korvane::http_transport
