#pragma once
// One client WebSocket connection (ws or wss) to the central service.
// The connection lives on the strand it was opened from: read() is called
// from that strand (the session), send_text() from any task. Ping frames of
// the peer are answered with pongs of the same payload by the transport.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/expected.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvane::client {

struct WsMessage {
    enum class Kind { Text, Binary, Ping, Closed, Error };
    Kind kind = Kind::Closed;
    std::string data;  // text payload, or the error text
};

class WsConnection {
public:
    virtual ~WsConnection() = default;

    // Opens the connection (TCP with Nagle off, TLS with certificate and host
    // name verification for wss, opening handshake) within `timeout`. Must be
    // awaited on a strand. The error is the transport's text.
    static boost::asio::awaitable<Expected<std::shared_ptr<WsConnection>, std::string>> connect(
        std::string url, std::shared_ptr<boost::asio::ssl::context> tls, std::chrono::milliseconds timeout);

    // Next data message; Closed on a close frame, Error on any read failure.
    virtual boost::asio::awaitable<WsMessage> read() = 0;

    // Queues one text message and flushes it to the socket. Callers serialise
    // their writes (one at a time).
    virtual boost::asio::awaitable<Expected<void, std::string>> send_text(std::string text) = 0;

    // While on, a ping frame from the peer ends the pending read with Ping
    // (and the connection with it) instead of being answered.
    virtual void stop_at_ping(bool on) = 0;

    // Drops the socket without a close frame; pending operations fail.
    virtual void close() = 0;
};

}  // namespace korvane::client
