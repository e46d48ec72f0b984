/*
 * Runs small servers and matching clients for tests in network namespaces. TestServers binds one
 * socket per address for each fixed (kind, port) pair inside the given namespace and gives each
 * pair a poll thread that accepts connections and hands each one to a detached handler thread. An
 * eventfd written by the destructor stops every poll loop, and a shared counter of live handlers
 * lets each loop wait before it frees what those handlers use. RecordingServer follows the same
 * accept pattern for one port but stores what each connection sent, keyed by client port, under a
 * mutex that from() and wait_for() also take. The free functions are one-shot clients: a TCP
 * exchange, a DNS query parsed by hand, and a ClientHello built in memory.
 */
#include "support/test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "util/os_error.hpp"

namespace korvane::test {

namespace {

// Server behaviours; TestServers::serve takes the value as an int, so the enum stays unscoped.
enum Kind { kHttp, kTls, kEcho, kDiscard, kDns };

// An address ready for bind, connect or sendto: len is the size of the sockaddr variant that was
// filled in, and family picks the socket domain.
struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
};

// Any text holding a colon is parsed as IPv6 and anything else as IPv4; a text that inet_pton
// rejects throws runtime_error naming that text.
SockAddr make_addr(const std::string& text, uint16_t port) {
    SockAddr a;
    if (text.find(':') != std::string::npos) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) != 1) throw std::runtime_error("bad address " + text);
        a.len = sizeof(sockaddr_in6);
        a.family = AF_INET6;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        if (::inet_pton(AF_INET, text.c_str(), &s4->sin_addr) != 1) throw std::runtime_error("bad address " + text);
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

// Binds a socket of the given type in whatever namespace the calling thread is in, and stream
// sockets also listen with a backlog of 512. IPV6_V6ONLY stops an IPv6 socket from also taking
// IPv4 traffic, so an IPv4 address can bind beside it on the same port.
int listen_on(const std::string& addr, uint16_t port, int type) {
    SockAddr a = make_addr(addr, port);
    int fd = ::socket(a.family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || (type == SOCK_STREAM && ::listen(fd, 512) != 0)) {
        // errno is saved before close can overwrite it.
        int err = errno;
        ::close(fd);
        throw std::runtime_error("bind " + addr + ":" + std::to_string(port) + ": " + errno_text(err));
    }
    return fd;
}

// Splits milliseconds into a timeval, so 1500 gives 1 s and 500000 us. The timeouts apply to each
// blocking recv or send, so a silent peer ends a handler's loop after that long.
void set_timeouts(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends until all n bytes are out or a send fails or times out; the caller is not told about a
// short write. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
// SIGPIPE.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads until the blank line that ends the request headers, ignoring any body, then sends a fixed
// 200 response. A peer that closes or stays silent before that blank line gets nothing.
void serve_http(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
    }
    static const char kResp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // sizeof counts the array's terminating NUL, hence the minus one.
    write_all(fd, kResp, sizeof kResp - 1);
}

// Sends each chunk back as it arrives, until the peer closes, an error occurs, or the peer stays
// silent past the socket timeout.
void serve_echo(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        write_all(fd, buf, static_cast<size_t>(n));
    }
}

// The 1 MiB buffer is thread_local, so concurrent handlers never share it.
void serve_discard(int fd) {
    static thread_local std::vector<char> buf(1 << 20);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
}

// A self-signed P-256 certificate for the TLS server.
SSL_CTX* make_server_ctx() {
    // Each call makes a new key pair, so each context presents its own self-signed certificate.
    // Version value 2 means X.509 v3, and the certificate is valid from an hour ago to a day
    // ahead.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvane-test"), -1,
                               -1, 0);
    // The issuer equals the subject, and together with signing by the certificate's own key this
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references, so the local ones are dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// Completes one server handshake, sends "hello" and a close_notify, then frees the session; a
// failed handshake just ends. ERR_clear_error leaves no queued error on this thread for later
// OpenSSL calls.
void serve_tls(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "hello", 5);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

// Appends v in network byte order, high byte first.
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
}

// Answers one datagram per call. 17 bytes is the smallest query: a 12-byte header, a root name of
// one zero byte, and 4 bytes of type and class.
void serve_dns(int fd) {
    unsigned char q[1500];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 17) return;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && q[i] != 0) i += q[i] + 1;
    // The label walk leaves i on the name's zero byte, so q[i+1..i+2] is the type and i+5 is the
    // end of the question. For example, labels of 3 and 7 bytes move i from 12 to 16 to 24, which
    // puts the question end at 29.
    if (i + 5 > static_cast<size_t>(n)) return;
    const uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
    // The reply starts with the query's 2-byte ID so the client can match it to its query.
    std::string r(reinterpret_cast<char*>(q), 2);
    // These are the DNS flags of a recursive response with rcode 0. The counts that follow are one
    // question, one answer only for A (1) or AAAA (28), and none in the other sections, so any
    // other type gets an empty answer with no error.
    put16(r, 0x8180);
    put16(r, 1);
    const bool answer = qtype == 1 || qtype == 28;
    put16(r, answer ? 1 : 0);
    put16(r, 0);
    put16(r, 0);
    // Copies the question back unchanged, from the end of the header up to and including its type
    // and class.
    r.append(reinterpret_cast<char*>(q) + 12, i + 5 - 12);
    if (answer) {
        // The answer name is a compression pointer to offset 12, where the copied question name
        // sits. It is followed by the type, class IN, and a TTL of 60 seconds written as two
        // 16-bit halves, 0 and 60.
        put16(r, 0xC00C);
        put16(r, qtype);
        put16(r, 1);
        put16(r, 0);
        put16(r, 60);
        if (qtype == 1) {
            put16(r, 4);
            in_addr a{};
            ::inet_pton(AF_INET, NetnsPair::kServerV4, &a);
            r.append(reinterpret_cast<char*>(&a), 4);
        } else {
            put16(r, 16);
            in6_addr a{};
            ::inet_pton(AF_INET6, NetnsPair::kServerV6, &a);
            r.append(reinterpret_cast<char*>(&a), 16);
        }
    }
    ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
}

}  // namespace

// Each (kind, port) pair gets a socket on every address, bound through ns.run so the sockets live
// in that namespace, and one thread serves all of them. kDns on port 53 is UDP while the second
// pair on 53 is a TCP echo, so both protocols share the port.
TestServers::TestServers(const Netns& ns, std::vector<std::string> addresses) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    const std::pair<Kind, uint16_t> servers[] = {{kHttp, 80}, {kTls, 443}, {kEcho, 7}, {kDiscard, 9}, {kDns, 53}, {kEcho, 53}};
    for (auto [kind, port] : servers) {
        std::vector<int> fds;
        ns.run([&] {
            for (const auto& a : addresses) fds.push_back(listen_on(a, port, kind == kDns ? SOCK_DGRAM : SOCK_STREAM));
        });
        // fds is copied into the thread, and kind goes through an init-capture because a
        // structured binding could not be captured directly before C++20.
        threads_.emplace_back([this, fds, kind = kind] { serve(fds, kind); });
    }
}

// One write leaves the eventfd readable for good, since nothing reads it, so every serve loop sees
// it and exits. join then waits for each loop, and each loop first waits for connection handlers.
TestServers::~TestServers() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    ::close(stop_fd_);
}

// The TLS context is made per thread and freed only after the handlers finish, because detached
// handlers use it. The stop eventfd is kept last in pfds so that back() is its entry.
void TestServers::serve(std::vector<int> fds, int kind) {
    SSL_CTX* ctx = kind == kTls ? make_server_ctx() : nullptr;
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({stop_fd_, POLLIN, 0});
    for (;;) {
        // Poll errors other than EINTR end the loop; with no timeout, poll sleeps until a
        // connection, a datagram or the stop signal arrives.
        if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) break;
        if (pfds.back().revents) break;
        // The i + 1 bound stops before the stop eventfd entry.
        for (size_t i = 0; i + 1 < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            // UDP sockets have nothing to accept; each readiness event handles exactly one
            // datagram.
            if (kind == kDns) {
                serve_dns(pfds[i].fd);
                continue;
            }
            int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The 1.5 s socket timeouts limit how long a silent client keeps its handler, and so
            // how long shutdown waits.
            set_timeouts(c, 1500);
            // One thread per connection: a client the agent cut off must not
            // hold up the next one.
            active_.fetch_add(1);
            std::thread([this, c, kind, ctx] {
                switch (kind) {
                    case kHttp:
                        serve_http(c);
                        // The count rises after the handler returns, whether or not a complete
                        // request arrived.
                        http_requests_.fetch_add(1);
                        break;
                    case kTls: serve_tls(ctx, c); break;
                    case kEcho: serve_echo(c); break;
                    case kDiscard: serve_discard(c); break;
                }
                ::close(c);
                active_.fetch_sub(1);
            }).detach();
        }
    }
    // active_ is shared by every serve thread of this object, so each loop waits for all handlers,
    // not only its own, before freeing its context.
    for (int fd : fds) ::close(fd);
    while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ctx) SSL_CTX_free(ctx);
}

namespace {

// Returns the client port in host order from whichever address family the accepted address has;
// records are filed under this port.
uint16_t peer_port_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// The host_name entries of the ClientHello's server_name extension, as the
// server read them.
std::vector<std::string> hello_server_names(SSL* ssl) {
    std::vector<std::string> names;
    const unsigned char* p = nullptr;
    size_t len = 0;
    // The extension body is a 2-byte list length followed by entries, each a 1-byte type, a 2-byte
    // length and the name. An absent or shorter body gives no names.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 2) return names;
    // Parsing starts past the list length. For example, an entry of type 0 with length 3 at i=2
    // gives n=3, fits when len is at least 8, and moves i to 8.
    size_t i = 2;
    while (i + 3 <= len) {
        const size_t n = size_t(p[i + 1]) << 8 | p[i + 2];
        // A length that runs past the body ends parsing and keeps the names already read.
        if (i + 3 + n > len) break;
        // Type 0 is host_name; entries of other types are skipped by their length.
        if (p[i] == 0) names.emplace_back(reinterpret_cast<const char*>(p + i + 3), n);
        i += 3 + n;
    }
    return names;
}

}  // namespace

// For Tls, the client-hello callback runs inside SSL_accept and files the offered names into the
// Record that handle set as the SSL's app data. this is passed as arg so the callback can lock
// mu_. The listening sockets are bound inside ns through ns.run.
RecordingServer::RecordingServer(const Netns& ns, std::vector<std::string> addresses, uint16_t port, Kind kind)
    : kind_(kind) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (kind_ == Kind::Tls) {
        SSL_CTX* ctx = make_server_ctx();
        SSL_CTX_set_client_hello_cb(
            ctx,
            [](SSL* ssl, int*, void* arg) -> int {
                auto* self = static_cast<RecordingServer*>(arg);
                auto* rec = static_cast<Record*>(SSL_get_app_data(ssl));
                auto names = hello_server_names(ssl);
                std::lock_guard lk(self->mu_);
                rec->seen.server_names.insert(rec->seen.server_names.end(), names.begin(), names.end());
                return SSL_CLIENT_HELLO_SUCCESS;
            },
            this);
        // The context is stored as void*, and every use casts it back to SSL_CTX*.
        ctx_ = ctx;
    }
    std::vector<int> fds;
    ns.run([&] {
        for (const auto& a : addresses) fds.push_back(listen_on(a, port, SOCK_STREAM));
    });
    // One thread accepts connections on all addresses; fds is copied into it.
    thread_ = std::thread([this, fds] { serve(fds); });
}

// Order matters here. First stop the accept loop so no new records appear, then shut down open
// connections so their blocked reads return, then wait for the handlers, and only then free the
// context they use.
RecordingServer::~RecordingServer() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    {
        // Connections still open end now rather than at their time-out.
        std::lock_guard lk(mu_);
        // Shutting down under mu_ pairs with handle closing the fd and setting it to -1 under the
        // same lock, so a descriptor number that was already closed is never shut down.
        for (auto& r : records_)
            if (r->fd >= 0) ::shutdown(r->fd, SHUT_RDWR);
    }
    while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(stop_fd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Each accepted connection gets a Record, filed in records_ before its handler starts so from()
// sees it at once, and counted in active_ for the destructor.
void RecordingServer::serve(std::vector<int> fds) {
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({stop_fd_, POLLIN, 0});
    for (;;) {
        if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) break;
        if (pfds.back().revents) break;
        for (size_t i = 0; i + 1 < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            int c = ::accept4(pfds[i].fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The 3 s timeouts end a handler whose client went silent.
            set_timeouts(c, 3000);
            auto rec = std::make_shared<Record>();
            // A port can repeat across connections, and from() merges every record that shares it.
            rec->peer_port = peer_port_of(peer);
            rec->fd = c;
            {
                std::lock_guard lk(mu_);
                records_.push_back(rec);
            }
            active_.fetch_add(1);
            std::thread([this, rec] { handle(rec); }).detach();
        }
    }
    for (int fd : fds) ::close(fd);
}

// Runs on a detached thread for each connection and owns rec->fd until it closes it.
void RecordingServer::handle(std::shared_ptr<Record> rec) {
    // A client cut off by the agent leaves the TLS library writing to a
    // reset connection: EPIPE for this thread, not the end of the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // SIGPIPE is blocked only in this thread's mask, so other threads keep their own handling.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    char buf[4096];
    // Appends under mu_ because from() may copy received at the same time.
    auto keep = [&](const char* p, size_t n) {
        std::lock_guard lk(mu_);
        rec->seen.received.append(p, n);
    };
    if (kind_ == Kind::Stream) {
        for (;;) {
            const ssize_t n = ::recv(rec->fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            keep(buf, static_cast<size_t>(n));
        }
    } else {
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        // This must come before SSL_accept, because the client-hello callback finds the Record
        // through this pointer.
        SSL_set_app_data(ssl, rec.get());
        SSL_set_fd(ssl, rec->fd);
        // The flag is stored whether or not the handshake succeeded; names from a hello the
        // callback already saw stay recorded either way.
        const bool done = SSL_accept(ssl) == 1;
        {
            std::lock_guard lk(mu_);
            rec->seen.handshake_done = done;
        }
        if (done) {
            for (;;) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                keep(buf, static_cast<size_t>(n));
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    {
        // Closing the fd and marking it -1 under mu_ keeps the destructor from shutting down a
        // descriptor number the system may have reused.
        std::lock_guard lk(mu_);
        ::close(rec->fd);
        rec->fd = -1;
    }
    // The count drops last, after the fd is closed, so the destructor's wait covers the close.
    active_.fetch_sub(1);
}

// Merges every record from that port in accept order: bytes are concatenated, names appended, and
// handshake_done is true if any handshake completed. An unknown port gives an empty Connection.
RecordingServer::Connection RecordingServer::from(uint16_t peer_port) const {
    Connection all;
    std::lock_guard lk(mu_);
    for (const auto& r : records_) {
        if (r->peer_port != peer_port) continue;
        all.received += r->seen.received;
        all.server_names.insert(all.server_names.end(), r->seen.server_names.begin(), r->seen.server_names.end());
        all.handshake_done = all.handshake_done || r->seen.handshake_done;
    }
    return all;
}

// done runs at least once, even with a zero timeout, and always on a snapshot copied under the
// lock; checks repeat every 10 ms.
bool RecordingServer::wait_for(uint16_t peer_port, const std::function<bool(const Connection&)>& done,
                               std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done(from(peer_port))) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Matches anywhere in the concatenated bytes, so text may span several reads or connections.
bool RecordingServer::received_within(uint16_t peer_port, const std::string& text,
                                      std::chrono::milliseconds timeout) const {
    return wait_for(
        peer_port, [&](const Connection& c) { return c.received.find(text) != std::string::npos; }, timeout);
}

// Blocks on the calling thread, so that thread's network namespace decides where it connects.
TcpResult tcp_exchange(const std::string& addr, uint16_t port, const std::string& data, int timeout_ms,
                       std::optional<uint32_t> mark, size_t split_at) {
    TcpResult r;
    SockAddr a = make_addr(addr, port);
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_MARK is set only when asked for, and its return value is ignored.
    if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeouts(fd, timeout_ms);
    // On a connect failure, connected stays false and end_errno holds the reason, for example
    // ECONNREFUSED.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
        r.end_errno = errno;
        ::close(fd);
        return r;
    }
    r.connected = true;
    // Splitting applies only when 0 < split_at < size; split_at 3 on a 10-byte message sends 3
    // bytes, waits, then sends 7.
    if (split_at > 0 && split_at < data.size()) {
        write_all(fd, data.data(), split_at);
        ::usleep(50 * 1000);
        write_all(fd, data.data() + split_at, data.size() - split_at);
    } else {
        write_all(fd, data.data(), data.size());
    }
    ::shutdown(fd, SHUT_WR);  // lets echo and HTTP peers finish
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.received.append(buf, static_cast<size_t>(n));
            continue;
        }
        // 0 means the peer closed normally; otherwise this is errno, and a receive timeout reports
        // EAGAIN.
        r.end_errno = n == 0 ? 0 : errno;
        break;
    }
    ::close(fd);
    return r;
}

// Builds the query with dns_message and waits up to timeout_ms for one datagram; no reply, or one
// under 12 bytes, leaves answered false. The reply's ID is reported, not checked, so the caller
// can compare it.
DnsResult dns_query(const std::string& server, const std::string& name, uint16_t qtype, int timeout_ms) {
    DnsResult res;
    // IDs start at a fixed value and rise by one per call across threads, wrapping at 65536.
    static std::atomic<uint16_t> next_id{0x1234};
    const uint16_t id = next_id++;
    const std::string q = dns_message({.names = {name}, .qtype = qtype, .id = id});

    SockAddr a = make_addr(server, 53);
    int fd = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    set_timeouts(fd, timeout_ms);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a.ss), a.len);
    unsigned char r[1500];
    ssize_t n = ::recv(fd, r, sizeof r, 0);
    ::close(fd);
    if (n < 12) return res;
    res.answered = true;
    res.id = static_cast<uint16_t>(r[0] << 8 | r[1]);
    // rcode is the low 4 bits of the second flags byte; the answer count is in bytes 6 and 7.
    res.rcode = r[3] & 0x0f;
    res.answers = r[6] << 8 | r[7];
    // Skips the question name label by label, and the i += 5 then steps over its zero byte, type
    // and class.
    size_t i = 12;
    while (i < static_cast<size_t>(n) && r[i] != 0) i += r[i] + 1;
    i += 5;
    // Each answer is read as a 2-byte compressed name, type, class, a 4-byte TTL and rdlength,
    // which is 12 bytes before the data. Parsing stops at the answer count or when that fixed part
    // would run past n.
    for (int k = 0; k < res.answers && i + 12 <= static_cast<size_t>(n); ++k) {
        const uint16_t type = static_cast<uint16_t>(r[i + 2] << 8 | r[i + 3]);
        const uint32_t ttl = uint32_t(r[i + 6]) << 24 | uint32_t(r[i + 7]) << 16 | uint32_t(r[i + 8]) << 8 | r[i + 9];
        const uint16_t len = static_cast<uint16_t>(r[i + 10] << 8 | r[i + 11]);
        // The first answer's TTL is kept even if its data then turns out to be cut short.
        if (k == 0) res.ttl = ttl;
        if (i + 12 + len > static_cast<size_t>(n)) break;
        char text[INET6_ADDRSTRLEN] = {};
        if (type == 1 && len == 4) ::inet_ntop(AF_INET, r + i + 12, text, sizeof text);
        if (type == 28 && len == 16) ::inet_ntop(AF_INET6, r + i + 12, text, sizeof text);
        // Any other type or length still adds an entry, as an empty string.
        res.addresses.emplace_back(text);
        i += 12 + len;
    }
    return res;
}

// Starts a client handshake on memory BIOs. With nothing to read, SSL_do_handshake writes the
// ClientHello record to wbio and stops, and those bytes are returned. Nothing goes over the
// network.
std::string make_client_hello(const std::string& sni, size_t extra) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The extension callback is a captureless lambda, so the size reaches it through this static;
    // each call overwrites it, so all calls share the value.
    static size_t padding = 0;
    padding = extra;
    if (extra > 0) {
        SSL_CTX_add_client_custom_ext(
            ctx, 0xff5a,
            [](SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*, void*) -> int {
                // The vector is static so the pointer handed out stays valid after the callback
                // returns.
                static std::vector<unsigned char> data;
                data.assign(padding, 0x5a);
                *out = data.data();
                *outlen = data.size();
                return 1;
            },
            nullptr, nullptr, nullptr, nullptr);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* p = nullptr;
    long len = BIO_get_mem_data(wbio, &p);
    std::string hello(p, static_cast<size_t>(len));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

}  // namespace korvane::test
