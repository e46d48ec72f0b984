#pragma once
// Small servers and clients for kernel tests and benchmarks in network
// namespaces. Servers run on threads inside their namespace and stop in the
// destructor; client calls run on the calling thread (so call them from a
// thread inside the client namespace).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/packet_builders.hpp"

namespace korvane::test {

// On every address given (IPv4 and IPv6 texts), in the namespace `ns`:
//   TCP 80   HTTP: any request gets "200 OK" with the body "ok"
//   TCP 443  TLS (OpenSSL, self-signed): after the handshake sends "hello"
//   TCP 7    echo
//   TCP 9    discard (reads until the peer closes)
//   UDP 53   DNS: A -> 10.77.0.2, AAAA -> fd77::2, TTL 60
//   TCP 53   echo (stands in for DNS over TCP)
class TestServers {
public:
    TestServers(const Netns& ns, std::vector<std::string> addresses);
    ~TestServers();
    TestServers(const TestServers&) = delete;
    TestServers& operator=(const TestServers&) = delete;

    // Connections the HTTP server has answered.
    uint64_t http_requests() const { return http_requests_.load(); }

private:
    void serve(std::vector<int> fds, int kind);
    std::vector<std::thread> threads_;
    int stop_fd_ = -1;
    std::atomic<uint64_t> http_requests_{0};
    std::atomic<int> active_{0};  // connection handlers still running
};

// A far side that keeps what its application received, by the client's port:
// the bytes read from the stream (Stream), or for Tls the names each
// ClientHello offered in server_name, whether the handshake completed and the
// bytes read after it (a self-signed server as TestServers' port 443).
class RecordingServer {
public:
    enum class Kind { Stream, Tls };
    struct Connection {
        std::string received;
        std::vector<std::string> server_names;
        bool handshake_done = false;
    };

    RecordingServer(const Netns& ns, std::vector<std::string> addresses, uint16_t port, Kind kind = Kind::Stream);
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Everything the connections from `peer_port` brought so far.
    Connection from(uint16_t peer_port) const;
    // Waits at most `timeout` for `done` to hold of from(peer_port); whether it did.
    bool wait_for(uint16_t peer_port, const std::function<bool(const Connection&)>& done,
                  std::chrono::milliseconds timeout) const;
    // Whether the bytes from `peer_port` come to hold `text` within `timeout`.
    bool received_within(uint16_t peer_port, const std::string& text, std::chrono::milliseconds timeout) const;

private:
    struct Record {
        uint16_t peer_port = 0;
        int fd = -1;
        Connection seen;
    };
    void serve(std::vector<int> fds);
    void handle(std::shared_ptr<Record> rec);
    Kind kind_;
    void* ctx_ = nullptr;  // SSL_CTX for Tls
    int stop_fd_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Record>> records_;
    std::atomic<int> active_{0};
};

struct TcpResult {
    bool connected = false;
    std::string received;  // everything read before the end
    int end_errno = 0;     // 0: orderly close, ECONNRESET, EAGAIN (timed out), ...
};

// Connects, sends `data` (in pieces when `split_at` lies inside it, with a
// pause between), then reads until close, reset or `timeout_ms` of silence.
// mark: SO_MARK for the socket, when set.
TcpResult tcp_exchange(const std::string& addr, uint16_t port, const std::string& data, int timeout_ms = 2000,
                       std::optional<uint32_t> mark = std::nullopt, size_t split_at = 0);

struct DnsResult {
    bool answered = false;
    int rcode = -1;
    int answers = 0;
    std::vector<std::string> addresses;  // A/AAAA data as text
    uint32_t ttl = 0;                    // of the first answer
    uint16_t id = 0;
};

// One query from a fresh UDP socket. qtype 1 (A) or 28 (AAAA).
DnsResult dns_query(const std::string& server, const std::string& name, uint16_t qtype, int timeout_ms = 2000);

// A TLS ClientHello naming `sni`, grown by an unknown extension of `extra`
// bytes (0 for none); made with OpenSSL on memory buffers.
std::string make_client_hello(const std::string& sni, size_t extra = 0);

}  // namespace korvane::test
