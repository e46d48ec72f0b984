#pragma once
// Small blocking TCP and TLS clients for tests of local servers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::test {

// Connected TCP socket to host:port (IPv4 or IPv6 text), or -1; reads and
// writes give up after timeout_ms.
int tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms = 10000);

struct Exchange {
    std::string received;
    bool reset = false;  // the connection ended with an error (ECONNRESET...)
    std::chrono::milliseconds elapsed{0};
};

// Sends `request` (possibly empty), then reads until the peer closes.
Exchange tcp_exchange(const std::string& host, std::uint16_t port, const std::string& request);

// Uploads `head` and then `body_size` bytes in chunks while reading, the way
// HTTP clients do; stops sending once a complete answer (headers and
// Content-Length bytes) has arrived, then reads until the peer closes. `reset`
// tells whether a send or receive failed on the way.
Exchange tcp_upload_exchange(const std::string& host, std::uint16_t port, const std::string& head,
                             std::size_t body_size);

struct TlsExchange {
    bool handshake_ok = false;
    std::string error;       // handshake or verification failure text
    long verify_result = -1; // X509_V_OK when the chain verified
    int chain_length = 0;
    std::string leaf_subject_cn;
    bool leaf_first = false;  // the first certificate names the server
    std::string received;
    bool close_notify = false;
};

// TLS client: trusts only ca_pem, verifies strictly for `sni` (when given),
// sends `request` and reads until the peer closes.
TlsExchange tls_exchange(const std::string& host, std::uint16_t port, const std::optional<std::string>& sni,
                         const std::string& ca_pem, const std::string& request);

// A TLS handshake on the connected socket `fd`, naming `sni`, that
// verifies nothing; the record carrying the ClientHello says
// `hello_record_version` in its header (other records as the library
// writes them). True when the handshake completed within timeout_ms.
bool tls_handshake_on(int fd, const std::string& sni, std::uint16_t hello_record_version, int timeout_ms);

}  // namespace korvane::test
