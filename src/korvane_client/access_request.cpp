// Access requests to the central service over the WebSocket session.

#include "korvane_client/client.hpp"
#include "korvane_client/ws_state.hpp"

namespace korvane {

// Until the WebSocket session is in place there is never a live connection,
// so every request ends as it would while disconnected.
asio::awaitable<Expected<ServerDecision, ClientError>> KorvaneClient::request_access(
    std::string /*destination*/, std::optional<std::uint16_t> /*port*/, std::string /*protocol*/) {
    co_return Unexpected(ClientError::connection_lost());
}

}  // namespace korvane
