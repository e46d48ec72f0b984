/*
 * Builds ClientError values through four named factories and renders each kind as its fixed
 * message text; only Backend errors carry an HTTP status, and only Backend and WebSocket errors
 * carry a detail string.
 */
#include "korvane_client/client_error.hpp"

#include <fmt/format.h>

namespace korvane {

ClientError ClientError::backend(std::uint16_t status, std::string message) {
    return ClientError(Kind::Backend, status, std::move(message));
}
ClientError ClientError::websocket(std::string text) { return ClientError(Kind::WebSocket, 0, std::move(text)); }
ClientError ClientError::connection_lost() { return ClientError(Kind::ConnectionLost, 0, {}); }
ClientError ClientError::timeout() { return ClientError(Kind::Timeout, 0, {}); }

std::string ClientError::to_string() const {
    switch (kind_) {
    case Kind::Backend: return fmt::format("Backend returned error: {} - {}", status_, detail_);
    case Kind::WebSocket: return fmt::format("WebSocket error: {}", detail_);
    case Kind::ConnectionLost: return "Connection lost";
    case Kind::Timeout: return "Access request timed out";
    }
    // Reached only when kind_ holds a value outside the four enumerators, and yields an empty
    // text.
    return {};
}

}  // namespace korvane
