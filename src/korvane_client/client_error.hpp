#pragma once
// Failures of the central-service client, with their fixed texts.

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace korvane {

class ClientError {
public:
    enum class Kind : std::uint8_t { Backend, WebSocket, ConnectionLost, Timeout };

    static ClientError backend(std::uint16_t status, std::string message);
    static ClientError websocket(std::string text);
    static ClientError connection_lost();
    static ClientError timeout();

    Kind kind() const { return kind_; }
    // HTTP status of a Backend error, 0 otherwise.
    std::uint16_t status() const { return status_; }
    // Backend message or WebSocket text; empty for the other kinds.
    const std::string& detail() const { return detail_; }

    // "Backend returned error: {} - {}", "WebSocket error: {}",
    // "Connection lost", "Access request timed out".
    std::string to_string() const;
    Error to_error() const { return Error(to_string()); }

    bool operator==(const ClientError&) const = default;

private:
    ClientError(Kind kind, std::uint16_t status, std::string detail)
        : kind_(kind), status_(status), detail_(std::move(detail)) {}

    Kind kind_;
    std::uint16_t status_;
    std::string detail_;
};

}  // namespace korvane
