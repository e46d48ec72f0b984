#pragma once
// The HTTP and HTTPS rejection server on the redirect address: every
// connection, whatever it sends, gets one fixed "403 Forbidden" answer carrying
// the rejection message, then the connection is closed.
// How the start command wires it up: dns_blocking.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "backend/rejection_server/local_ca.hpp"
#include "util/shutdown.hpp"

namespace korvane::rejection_server {

namespace asio = boost::asio;

// The listeners' kernel-assigned ports; absent when that listener does not exist.
struct BoundPorts {
    std::optional<std::uint16_t> http_port;
    std::optional<std::uint16_t> https_port;
    bool operator==(const BoundPorts&) const = default;
};

namespace detail {
using BoundPortsChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BoundPorts)>;
}

// Sending end of the one-time report. Dropping it unsent closes the channel,
// so the receiver never waits for a report that cannot come.
class BoundPortsSender {
public:
    explicit BoundPortsSender(std::shared_ptr<detail::BoundPortsChannel> ch) : ch_(std::move(ch)) {}
    BoundPortsSender(BoundPortsSender&&) noexcept = default;
    BoundPortsSender& operator=(BoundPortsSender&&) = delete;
    ~BoundPortsSender();
    // Sends once; later calls, or a receiver that no longer listens, are ignored.
    void send(const BoundPorts& ports);

private:
    std::shared_ptr<detail::BoundPortsChannel> ch_;
};

class BoundPortsReceiver {
public:
    explicit BoundPortsReceiver(std::shared_ptr<detail::BoundPortsChannel> ch) : ch_(std::move(ch)) {}
    // The report, or none when the sender went away without one.
    asio::awaitable<std::optional<BoundPorts>> receive();

private:
    std::shared_ptr<detail::BoundPortsChannel> ch_;
};

std::pair<BoundPortsSender, BoundPortsReceiver> make_bound_ports_channel(const asio::any_io_executor& ex);

// Limits of one connection and of the server. Every read and write is timed.
struct RejectionServerLimits {
    std::size_t request_read_limit = 1024;
    std::chrono::milliseconds request_read_timeout{2000};
    std::chrono::milliseconds tls_handshake_timeout{2000};
    std::chrono::milliseconds write_timeout{2000};
    // After the answer the rest of the request is read and discarded for a
    // while, so that closing with unread data does not reset the connection
    // before the client has read the answer.
    std::chrono::milliseconds drain_timeout{2000};
    std::size_t drain_limit = 1 << 20;
    // Connections served at once; further ones wait in the listen backlog.
    std::size_t max_connections = 256;
};

inline constexpr std::string_view kDefaultRejectionMessage = "Access denied.";

// "HTTP/1.1 403 Forbidden" with Content-Type, Content-Length (bytes) and
// Connection: close, then the message.
std::string build_rejection_response(std::string_view message);

// Serves until `shutdown` turns true; sends `ports` exactly once after binding.
// Without a CA (or when its TLS configuration fails) only HTTP is served; when
// no listener binds the report has both ports absent and the task ends.
asio::awaitable<void> run_rejection_server(std::string message, std::optional<LocalCa> ca,
                                           std::shared_ptr<ShutdownWatch> shutdown, BoundPortsSender ports,
                                           boost::asio::ip::address_v4 address, RejectionServerLimits limits = {});

}  // namespace korvane::rejection_server
