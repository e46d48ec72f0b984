/*
 * Client helpers that tests run on the calling thread: plain TCP exchanges, an upload that stops
 * sending once the server answers, a TLS exchange that reports certificate checks rather than
 * enforcing them, and a raw handshake on a socket the caller owns. tcp_exchange,
 * tcp_upload_exchange and tls_exchange all open their socket through tcp_connect and close it
 * before returning. The TLS helpers also free their OpenSSL objects and clear this thread's
 * OpenSSL error queue.
 */
#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>

namespace korvane::test {

// Returns a connected blocking socket, or -1 if the address text does not parse, socket fails or
// connect fails; the caller owns and closes it. The timeouts bound every later recv and send, for
// example 2500 ms becomes 2 s and 500000 us.
int tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
        len = sizeof *a;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the whole request, then reads until the peer closes. A failed connect, or any recv error
// including a timeout, sets reset. The write side is never shut down, so the peer has to close
// first. elapsed includes the connect.
Exchange tcp_exchange(const std::string& host, std::uint16_t port, const std::string& request) {
    Exchange ex;
    auto start = std::chrono::steady_clock::now();
    int fd = tcp_connect(host, port);
    if (fd < 0) {
        ex.reset = true;
        return ex;
    }
    std::size_t off = 0;
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            ex.received.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) ex.reset = true;
        break;
    }
    ::close(fd);
    ex.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ex;
}

namespace {
// Tells whether r holds a full HTTP response head and, when Content-Length appears in the head,
// that many body bytes; 16 is the length of the searched prefix. For example, a head ending at
// offset 40 with Content-Length: 2 needs 46 bytes. The search is case-sensitive, and a
// Content-Length found only in the body counts as absent.
bool answer_complete(const std::string& r) {
    auto end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = r.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return true;
    std::size_t len = std::strtoul(r.c_str() + cl + 16, nullptr, 10);
    return r.size() >= end + 4 + len;
}
}  // namespace

// Sends head, then body_size bytes of 'x' in 16 KiB pieces on a nonblocking socket, reading
// whenever data arrives so an early server answer is seen. Once the answer is complete, sending
// stops but reading goes on until close, an error, or 20 s in total.
Exchange tcp_upload_exchange(const std::string& host, std::uint16_t port, const std::string& head,
                             std::size_t body_size) {
    Exchange ex;
    auto start = std::chrono::steady_clock::now();
    int fd = tcp_connect(host, port);
    if (fd < 0) {
        ex.reset = true;
        return ex;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out = head;
    std::size_t body_left = body_size;
    const std::string chunk(16384, 'x');
    bool sending = true;
    char buf[4096];
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        // out is refilled only after the previous piece has been fully sent.
        if (sending && out.empty() && body_left > 0) {
            std::size_t n = std::min(body_left, chunk.size());
            out = chunk.substr(0, n);
            body_left -= n;
        }
        if (sending && out.empty() && body_left == 0) sending = false;
        // POLLOUT is requested only while sending, so a finished sender waits on reads alone.
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // A 1 s poll timeout just goes round the loop again to recheck the 20 s limit.
        if (::poll(&p, 1, 1000) < 0) break;
        // HUP and ERR also go through recv, which reports them as 0 or as an error.
        if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                ex.received.append(buf, static_cast<std::size_t>(n));
                if (answer_complete(ex.received)) sending = false;
                // After a read, the loop restarts without sending in this round.
                continue;
            }
            if (n == 0) break;
            // EAGAIN falls through to the send step.
            if (errno != EAGAIN) {
                ex.reset = true;
                break;
            }
        }
        if (sending && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                out.erase(0, static_cast<std::size_t>(n));
            } else if (errno != EAGAIN) {
                ex.reset = true;
                break;
            }
        }
    }
    ::close(fd);
    ex.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ex;
}

// The CA from ca_pem is the only trust anchor added; a PEM that fails to parse adds none, and
// verify_result then shows the failure. The handshake completes whatever the verification outcome.
TlsExchange tls_exchange(const std::string& host, std::uint16_t port, const std::optional<std::string>& sni,
                         const std::string& ca_pem, const std::string& request) {
    TlsExchange out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
        X509_free(ca);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // judged below via verify_result
    // Strict X.509 checking makes malformed certificates fail verification as well.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
    int fd = tcp_connect(host, port);
    if (fd < 0) {
        out.error = "connect failed";
        SSL_CTX_free(ctx);
        return out;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (sni) {
        SSL_set_tlsext_host_name(ssl, sni->c_str());
        // The SNI is also the name the leaf must match; without sni there is no hostname check.
        SSL_set1_host(ssl, sni->c_str());
    }
    if (SSL_connect(ssl) != 1) {
        char buf[256];
        // Only the first queued error is reported.
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        out.error = buf;
    } else {
        out.handshake_ok = true;
        out.verify_result = SSL_get_verify_result(ssl);
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        // On the client side this chain includes the leaf, so chain_length counts it.
        out.chain_length = chain ? sk_X509_num(chain) : 0;
        if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
            char cn[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
            out.leaf_subject_cn = cn;
            // leaf_first tells whether the chain's first entry is the same certificate as the
            // leaf.
            out.leaf_first = chain && sk_X509_num(chain) > 0 && X509_cmp(sk_X509_value(chain, 0), leaf) == 0;
        }
        if (!request.empty()) SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                out.received.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // close_notify is true only for an orderly TLS close; a reset, a timeout or a bare TCP
            // close leaves it false.
            out.close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
            break;
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
}

// Runs a client handshake by hand over memory BIOs, so the first record's header can be rewritten
// to hello_record_version before it reaches fd. Certificates are not checked. fd stays open and
// belongs to the caller, and the result is true only if the handshake completed within timeout_ms.
bool tls_handshake_on(int fd, const std::string& sni, std::uint16_t hello_record_version, int timeout_ms) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool first_record = true;
    bool done = false;
    for (;;) {
        const int r = SSL_do_handshake(ssl);
        // What the library wrote goes out, the hello's record header rewritten.
        char* p = nullptr;
        const long pending = BIO_get_mem_data(wbio, &p);
        if (pending > 0) {
            // The bytes are copied out, then the BIO is emptied so the next round sends only new
            // output.
            std::string out(p, static_cast<std::size_t>(pending));
            (void)BIO_reset(wbio);
            // Only the leading record header of the first output changes, since bytes 1 and 2
            // carry the version; 0x0301 writes 0x03 and then 0x01.
            if (first_record && out.size() >= 5) {
                out[1] = static_cast<char>(hello_record_version >> 8);
                out[2] = static_cast<char>(hello_record_version & 0xff);
                first_record = false;
            }
            // A short or failed send ends the attempt as a failure.
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        }
        if (r == 1) {
            done = true;
            break;
        }
        // Any state other than needing more input, such as an alert from the server, ends the
        // attempt.
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
        // The wait shrinks with each round, so timeout_ms bounds the whole handshake.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Received bytes go into the read BIO for the next SSL_do_handshake.
        BIO_write(rbio, buf, static_cast<int>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return done;
}

}  // namespace korvane::test
