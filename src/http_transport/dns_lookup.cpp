/*
 * Resolves a host name and port to a de-duplicated list of TCP endpoints with c-ares, driven by
 * Boost.Asio and bounded by a deadline. lookup_host passes the call to lookup_any, which returns
 * numeric addresses directly and otherwise runs lookup_on_strand on a fresh strand. There a Lookup
 * owns its own c-ares channel. start issues the query, the channel's socket-state callback creates
 * Watch entries whose readiness handlers feed ares_process_fd, and a timer drives retransmissions
 * and the deadline. on_result wakes wait, and take_result turns the answer or the failure into a
 * LookupResult.
 */
#include "http_transport/dns_lookup.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/socket_mark.hpp"

namespace korvane::http_transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using Endpoints = std::vector<tcp::endpoint>;
using LookupResult = Expected<Endpoints, std::string>;

namespace {

void init_library_once() {
    static std::once_flag once;
    // The library is initialised at most once per process, and its return code is ignored.
    std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

int mark_query_socket(ares_socket_t fd, int /*type*/, void* /*data*/) {
    // An unmarked query is queued and decided like any other: that fails
    // closed, so a refused mark (no CAP_NET_ADMIN) does not stop the query.
    (void)mark_agent_socket(fd);
    // Returning 0 lets c-ares go on using the socket, whatever the marking did.
    return 0;
}

// A socket c-ares asked to have watched. The descriptor never owns the fd:
// c-ares closes it, after telling us to stop watching.
struct Watch {
    // The descriptor is bound to the lookup's strand, so its waits complete there.
    Watch(const Strand& strand, int fd) : sd(strand, fd), fd(fd) {}
    // Releasing detaches the fd, so destroying the Watch never closes it.
    ~Watch() { (void)sd.release(); }
    asio::posix::stream_descriptor sd;
    int fd;
    // want_read and want_write hold what c-ares last asked for. reading and writing record that a
    // wait in that direction is pending, so at most one wait per direction is queued.
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    // Set once c-ares stops watching the fd. Handlers that still hold the Watch then do nothing.
    bool gone = false;
};

// One look-up with a channel of its own. Everything here runs on its strand:
// the c-ares calls, their callbacks and the readiness handlers.
class Lookup : public std::enable_shared_from_this<Lookup> {
public:
    Lookup(const Strand& strand, Clock::time_point deadline)
        : strand_(strand), retry_(strand), done_signal_(strand), deadline_(deadline) {
        // The timer never expires on its own. It serves as an event that on_result fires by
        // cancelling it.
        done_signal_.expires_at(Clock::time_point::max());
    }
    ~Lookup() {
        // result_ is freed only here, after take_result has copied the endpoints out. channel_ is
        // already null here if take_result destroyed it or init failed.
        if (channel_) ares_destroy(channel_);
        if (result_) ares_freeaddrinfo(result_);
    }

    Expected<void, std::string> init(const LookupOptions& o) {
        ares_options opts{};
        int mask = ARES_OPT_SOCK_STATE_CB;
        opts.sock_state_cb = &Lookup::on_sock_state;
        // The callbacks receive the raw Lookup pointer. The shared_ptr held by lookup_on_strand
        // and by pending handlers keeps the Lookup alive.
        opts.sock_state_cb_data = this;
        if (!o.resolv_conf.empty()) {
            // c-ares takes a non-const char pointer. The string in o stays alive for the whole
            // call.
            opts.resolvconf_path = const_cast<char*>(o.resolv_conf.c_str());
            mask |= ARES_OPT_RESOLVCONF;
        }
        const int rc = ares_init_options(&channel_, &opts, mask);
        if (rc != ARES_SUCCESS) {
            // Nulled so that the destructor skips a channel that was never created.
            channel_ = nullptr;
            return Unexpected(std::string(ares_strerror(rc)));
        }
        ares_set_socket_callback(channel_, mark_query_socket, nullptr);
        return {};
    }

    void start(const std::string& host, std::uint16_t port) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // AF_UNSPEC asks for both IPv4 and IPv6 results. The port is passed as decimal text, so
        // 443 becomes "443", and ARES_AI_NUMERICSERV stops c-ares from treating it as a service
        // name.
        hints.ai_flags = ARES_AI_NUMERICSERV;
        const std::string service = std::to_string(port);
        ares_getaddrinfo(channel_, host.c_str(), service.c_str(), &hints, &Lookup::on_result, this);
        // Armed at once so the deadline holds even if no socket ever becomes ready.
        arm_retry();
    }

    asio::awaitable<void> wait() {
        // finished_ may already be set if on_result ran before this point. Otherwise the cancel in
        // on_result wakes this wait with operation_aborted, which as_tuple hands back instead of
        // throwing.
        if (!finished_) (void)co_await done_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // After wait(): the endpoints, or why there are none. Releases the channel.
    LookupResult take_result() {
        LookupResult out = Unexpected(std::string("no addresses"));
        // The time-out is checked first because ares_cancel ends the query with a cancellation
        // status, which would otherwise be reported instead.
        if (timed_out_) {
            out = Unexpected(std::string("operation timed out"));
        } else if (status_ != ARES_SUCCESS) {
            out = Unexpected(std::string(ares_strerror(status_)));
        } else if (result_) {
            Endpoints eps;
            // Copies only IPv4 and IPv6 nodes whose length fits, and skips repeats while keeping
            // first-seen order. If nothing is left, the result stays "no addresses".
            for (auto* n = result_->nodes; n; n = n->ai_next) {
                tcp::endpoint ep;
                if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
                    std::memcpy(ep.data(), n->ai_addr, sizeof(sockaddr_in));
                } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
                    std::memcpy(ep.data(), n->ai_addr, sizeof(sockaddr_in6));
                } else {
                    continue;
                }
                if (std::find(eps.begin(), eps.end(), ep) == eps.end()) eps.push_back(ep);
            }
            if (!eps.empty()) out = std::move(eps);
        }
        ares_destroy(channel_);  // tells us to stop watching what is still open
        channel_ = nullptr;
        return out;
    }

private:
    static void on_result(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
        auto* self = static_cast<Lookup*>(arg);
        self->status_ = status;
        // The Lookup now owns res and frees it in its destructor.
        self->result_ = res;
        self->finished_ = true;
        // Cancelling both timers stops further retries and resumes wait.
        self->retry_.cancel();
        self->done_signal_.cancel();
    }

    static void on_sock_state(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Lookup*>(data)->sock_state(fd, readable != 0, writable != 0);
    }

    void sock_state(int fd, bool readable, bool writable) {
        auto it = watches_.find(fd);
        // Both flags false is the request from c-ares to stop watching this fd.
        if (!readable && !writable) {
            if (it == watches_.end()) return;
            it->second->gone = true;
            (void)it->second->sd.release();  // ends its pending waits
            watches_.erase(it);
            return;
        }
        if (it == watches_.end()) {
            // The first mention of an fd creates its Watch; later calls only update what is
            // wanted.
            auto w = std::make_shared<Watch>(strand_, fd);
            it = watches_.emplace(fd, std::move(w)).first;
        }
        it->second->want_read = readable;
        it->second->want_write = writable;
        arm(it->second);
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if (w->gone) return;
        // A wait fires only once, so the handler clears its flag and re-arms through
        // after_activity.
        if (w->want_read && !w->reading) {
            w->reading = true;
            w->sd.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::bind_executor(strand_, [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->reading = false;
                                 // An error (including the cancellation caused by release), a
                                 // released fd, a destroyed channel or a finished query ends this
                                 // chain.
                                 if (ec || w->gone || !self->channel_ || self->finished_) return;
                                 // Tells c-ares that only this fd is readable; the write side is
                                 // passed as none.
                                 ares_process_fd(self->channel_, w->fd, ARES_SOCKET_BAD);
                                 self->after_activity(w);
                             }));
        }
        if (w->want_write && !w->writing) {
            w->writing = true;
            w->sd.async_wait(asio::posix::descriptor_base::wait_write,
                             asio::bind_executor(strand_, [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (ec || w->gone || !self->channel_ || self->finished_) return;
                                 ares_process_fd(self->channel_, ARES_SOCKET_BAD, w->fd);
                                 self->after_activity(w);
                             }));
        }
    }

    void after_activity(const std::shared_ptr<Watch>& w) {
        if (finished_) return;
        arm(w);
        // Processing may have changed the c-ares timeout, so the timer is recomputed.
        arm_retry();
    }

    // c-ares's next retransmission or time-out, bounded by the deadline.
    void arm_retry() {
        if (finished_) return;
        timeval tv{};
        auto at = deadline_;
        if (timeval* t = ares_timeout(channel_, nullptr, &tv))
            at = std::min(at, Clock::now() + std::chrono::seconds(t->tv_sec) + std::chrono::microseconds(t->tv_usec));
        // The generation number lets a handler that was already queued when the timer was re-armed
        // see that it is stale and do nothing.
        const auto gen = ++retry_gen_;
        retry_.expires_at(at);
        retry_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), gen](boost::system::error_code ec) {
            if (ec || gen != self->retry_gen_ || self->finished_ || !self->channel_) return;
            if (Clock::now() >= self->deadline_) {
                // Set before cancelling so that take_result reports a time-out rather than the
                // cancellation.
                self->timed_out_ = true;
                ares_cancel(self->channel_);  // ends the query with ARES_ECANCELLED
                return;
            }
            // With both sockets passed as none, c-ares handles only its expired timeouts and
            // retransmissions.
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->arm_retry();
        }));
    }

    Strand strand_;
    asio::steady_timer retry_;
    asio::steady_timer done_signal_;
    Clock::time_point deadline_;
    ares_channel channel_ = nullptr;
    std::unordered_map<int, std::shared_ptr<Watch>> watches_;
    std::uint64_t retry_gen_ = 0;
    bool finished_ = false;
    bool timed_out_ = false;
    int status_ = ARES_SUCCESS;
    ares_addrinfo* result_ = nullptr;
};

asio::awaitable<LookupResult> lookup_on_strand(Strand strand, std::string host, std::uint16_t port,
                                               Clock::time_point deadline, LookupOptions options) {
    // Shared ownership lets the readiness and timer handlers keep the Lookup alive.
    auto lookup = std::make_shared<Lookup>(strand, deadline);
    // A channel that fails to initialise yields the c-ares error text, and no query is started.
    if (auto r = lookup->init(options); !r) co_return Unexpected(r.error());
    lookup->start(host, port);
    co_await lookup->wait();
    co_return lookup->take_result();
}

asio::awaitable<LookupResult> lookup_any(std::string host, std::uint16_t port, Clock::time_point deadline,
                                         std::string resolv_conf) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    // A host that already parses as an IPv4 or IPv6 address becomes the single endpoint, with no
    // DNS query.
    if (!ec) co_return Endpoints{tcp::endpoint(literal, port)};
    init_library_once();
    // A new strand on the caller's executor, so each look-up's c-ares work is serialised on its
    // own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // A named value, not a temporary: g++ 12 destroys a prvalue class
    // argument of a coroutine twice.
    LookupOptions options{std::move(resolv_conf)};
    auto task = lookup_on_strand(strand, std::move(host), port, deadline, std::move(options));
    // The task runs on the strand, and its result is handed back to the caller through the await.
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: g++ 12 destroys a coroutine's defaulted class
// parameters twice.
asio::awaitable<LookupResult> lookup_host(std::string host, std::uint16_t port, Clock::time_point deadline,
                                          LookupOptions options) {
    return lookup_any(std::move(host), port, deadline, std::move(options.resolv_conf));
}

asio::awaitable<LookupResult> lookup_host(std::string host, std::uint16_t port, Clock::time_point deadline) {
    // An empty resolv_conf leaves c-ares on its default resolver configuration, because init adds
    // ARES_OPT_RESOLVCONF only for a non-empty path.
    return lookup_any(std::move(host), port, deadline, std::string());
}

}  // namespace korvane::http_transport
