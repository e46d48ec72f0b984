#pragma once
// Settings of the central-service transports that are not part of the
// configuration: the time constants of the WebSocket session (tests shorten
// them) and the TLS trust anchors (tests pass a throw-away CA).

#include <chrono>

#include "http_transport/tls.hpp"

namespace korvane {

struct Timing {
    std::chrono::milliseconds auth_reply_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::milliseconds initial_reconnect_delay{std::chrono::seconds(1)};
    std::chrono::milliseconds max_reconnect_delay{std::chrono::seconds(60)};
    // TCP, TLS and opening handshake of one WebSocket connection attempt.
    std::chrono::milliseconds ws_connect_timeout{std::chrono::seconds(30)};
    // REST connection establishment.
    std::chrono::milliseconds rest_connect_timeout{std::chrono::seconds(5)};
};

struct ClientOptions {
    Timing timing;
    http_transport::TlsOptions tls;
};

}  // namespace korvane
