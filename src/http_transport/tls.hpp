#pragma once
// TLS client settings shared by the REST and WebSocket transports. Peer
// certificates and host names are always verified.

#include <memory>
#include <optional>
#include <string>

#include "util/expected.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvane::http_transport {

struct TlsOptions {
    // PEM certificates trusted instead of the system trust store (tests pass a
    // throw-away CA here). Absent: the system's default trust store.
    std::optional<std::string> ca_pem;
};

Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context(const TlsOptions& opts);

}  // namespace korvane::http_transport
