#pragma once
// Small servers and clients for kernel tests and benchmarks in network
// namespaces. Servers run on threads inside their namespace and stop in the
// destructor; client calls run on the calling thread (so call them from a
// thread inside the client namespace).

#include <atomic>
#include <cstdint>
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
