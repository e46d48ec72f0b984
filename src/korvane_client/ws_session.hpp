#pragma once
// The WebSocket task of the WebSocket flavour: connect, authenticate, serve
// (pings, rule updates, error reports, answers to access requests) and
// reconnect with a doubling wait, for as long as the process runs.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korvane_client/client.hpp"

namespace korvane {

// Runs forever; spawn it once per client (it has no shutdown input and ends
// with its io_context). The wait between connections starts at
// initial_reconnect_delay, doubles up to max_reconnect_delay, and starts over
// after a connection that authenticated.
asio::awaitable<void> run_websocket_loop(std::shared_ptr<KorvaneClient> client);

struct SessionOutcome {
    std::optional<ClientError> error;  // none: closed by the service
    bool authenticated = false;
};

// One connection from connect to end. Must run on a strand.
asio::awaitable<SessionOutcome> run_websocket_session(std::shared_ptr<KorvaneClient> client);

}  // namespace korvane
