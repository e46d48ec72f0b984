#include "support/bulk_send.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

// Sends until `bytes` are sent or `seconds` have passed, then waits for the peer's close.
double send_stream(const char* server_v4, std::uint16_t port, std::size_t bytes, double seconds) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, server_v4, &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    // Binary, as bulk data is: bytes that could still begin a request line
    // would be held as a possible HTTP request.
    std::vector<char> chunk(1 << 20, '\0');
    auto t0 = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    const auto until = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
    while (sent < bytes && std::chrono::steady_clock::now() < until) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char b;
    while (::recv(fd, &b, 1, 0) > 0) {
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    return static_cast<double>(sent) * 8 / secs / 1e9;
}

}  // namespace

double bulk_send_gbps(const char* server_v4, std::uint16_t port, std::size_t bytes) {
    return send_stream(server_v4, port, bytes, 1e9);
}

double bulk_send_for_gbps(const char* server_v4, std::uint16_t port, double seconds) {
    return send_stream(server_v4, port, SIZE_MAX, seconds);
}
