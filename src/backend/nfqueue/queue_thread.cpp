#include "backend/nfqueue/queue_thread.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <unordered_map>

#include "backend/nfqueue/nfqueue_socket.hpp"
#include "backend/nfqueue/quick_verdict.hpp"
#include "backend/packet_inject/packet_injector.hpp"
#include "util/log.hpp"
#include "util/socket_mark.hpp"

namespace korvane::backend {

namespace {

// Datagrams read per pass before verdicts are drained again.
constexpr int kReceivesPerPass = 32;
// Upper bound on an idle wait; shutdown also wakes the thread through the eventfd.
constexpr int kIdlePollMs = 250;
constexpr auto kLinger = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The pending map hashes with a seed drawn at thread start, so its layout is
// not predictable from the traffic.
struct SeededHash {
    uint64_t seed;
    size_t operator()(uint64_t v) const {
        uint64_t x = v ^ seed;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
};

class Worker {
public:
    Worker(NfqueueThreadShared shared, std::unique_ptr<NfqueueSocket> sock)
        : s_(std::move(shared)),
          sock_(std::move(sock)),
          pending_(1024, SeededHash{std::random_device{}() * 0x9E3779B97F4A7C15ULL ^ std::random_device{}()}) {}

    void run() {
        auto log = log::get("backend::nfqueue");
        if (auto inj = PacketInjector::create())
            injector_ = std::move(*inj);
        else
            log->warn("Failed to create PacketInjector (rejection packets disabled): {}", inj.error().message());

        pollfd fds[2] = {{sock_->fd(), POLLIN, 0}, {s_.verdicts->wake_fd(), POLLIN, 0}};
        std::vector<PacketVerdict> batch;
        bool leave = false;
        auto last_activity = std::chrono::steady_clock::now();
        while (!leave && s_.running->load(std::memory_order_acquire)) {
            s_.verdicts->drain(batch);
            for (auto& v : batch) apply(v);
            bool got = !batch.empty();
            batch.clear();

            for (int i = 0; i < kReceivesPerPass && !leave; ++i) {
                auto st = sock_->receive([&](uint32_t id, std::span<const uint8_t> bytes) {
                    if (!leave) leave = !take_packet(id, bytes);
                    else give_verdict(id, false);  // the run loop is gone
                });
                if (st == NfqueueSocket::RecvStatus::Packets) {
                    got = true;
                    continue;
                }
                if (st == NfqueueSocket::RecvStatus::Error && s_.running->load())
                    log->debug("Queue recv error: {}", std::strerror(errno));
                break;
            }
            trim_pending();
            flush();
            const auto now = std::chrono::steady_clock::now();
            if (got) last_activity = now;
            if (got || leave) continue;
            // Packets come in bursts (a handshake, a request, a window of
            // data) and verdicts for packets just handed over follow within
            // microseconds: keep looking for a moment before sleeping in
            // poll, whose wake-up would add to every packet's delay.
            if (now - last_activity < kLinger) {
                cpu_relax();
                continue;
            }
            fds[0].revents = fds[1].revents = 0;
            (void)::poll(fds, 2, kIdlePollMs);
            if (fds[1].revents & POLLIN) s_.verdicts->clear_wake();
        }
        // Undecided packets are dropped, never left without a verdict.
        for (auto& [seq, q] : pending_) sock_->add_verdict(q.id, false);
        pending_.clear();
        flush();
    }

private:
    // False when the packet queue is closed (the run loop has ended).
    bool take_packet(uint32_t id, std::span<const uint8_t> bytes) {
        s_.counters->packets_processed.fetch_add(1, std::memory_order_relaxed);
        const uint32_t mark = sock_->packet_mark();
        if (const uint32_t settled = mark & kConnMarkMask) {
            // Back from a settling verdict: the rules that settle it are not
            // in place (removed, or refused for this IP version). Its verdict
            // is in its mark; it must not go round again.
            const bool allow = settled == kConnMarkAllowed;
            (allow ? s_.counters->allowed : s_.counters->dropped).fetch_add(1, std::memory_order_relaxed);
            give_verdict(id, allow);
            return true;
        }
        uint64_t seq = ++seq_;
        pending_.emplace(seq, Queued{id, mark});
        if (s_.quick_verdicts) {
            if (auto v = decide_without_rules(bytes, parse_packet(bytes), s_.cache.get(), s_.connections.get(),
                                              s_.parse_error_policy)) {
                v->seq = seq;
                apply(*v);
                return true;
            }
        }
        QueuedPacket pkt{seq, std::vector<uint8_t>(bytes.begin(), bytes.end())};
        if (s_.packets->try_send(boost::system::error_code{}, std::move(pkt))) return true;
        // Full: wait for room while still applying verdicts, so the kernel
        // queue keeps moving; give up when the run loop closes the queue.
        flush();
        std::vector<PacketVerdict> batch;
        pollfd pfd{s_.verdicts->wake_fd(), POLLIN, 0};
        for (;;) {
            if (!s_.packets->is_open() || !s_.running->load(std::memory_order_acquire)) return false;
            s_.verdicts->drain(batch);
            for (auto& v : batch) apply(v);
            batch.clear();
            flush();
            if (s_.packets->try_send(boost::system::error_code{}, std::move(pkt))) return true;
            if (::poll(&pfd, 1, 1) > 0) s_.verdicts->clear_wake();
        }
    }

    void apply(PacketVerdict& v) {
        auto it = pending_.find(v.seq);
        if (it == pending_.end()) return;  // already given up by a trim
        const Queued queued = it->second;
        pending_.erase(it);
        if (v.allowed) {
            s_.counters->allowed.fetch_add(1, std::memory_order_relaxed);
        } else {
            s_.counters->dropped.fetch_add(1, std::memory_order_relaxed);
            if (injector_) {
                if (v.dns_redirect)
                    injector_->inject_dns_redirect(*v.dns_redirect);
                else if (v.tcp_reject) {
                    if (v.tcp_reject->rejection_message && v.tcp_reject->is_http)
                        injector_->inject_http_forbidden(*v.tcp_reject);
                    else
                        injector_->inject_tcp_reset(*v.tcp_reject);
                }
            }
        }
        if (v.settles_connection)
            sock_->add_settling_verdict(queued.id, queued.mark, v.allowed);
        else
            sock_->add_verdict(queued.id, v.allowed);
    }

    void give_verdict(uint32_t id, bool accept) { sock_->add_verdict(id, accept); }

    void flush() {
        if (!sock_->flush_verdicts())
            log::get("backend::nfqueue")->error("Failed to set verdict: {}", std::strerror(errno));
    }

    void trim_pending() {
        if (pending_.size() <= MAX_PENDING_PACKETS) return;
        log::get("backend::nfqueue")->warn("Too many pending packets ({}), dropping oldest", pending_.size());
        std::vector<uint64_t> seqs;
        seqs.reserve(pending_.size());
        for (const auto& [seq, id] : pending_) seqs.push_back(seq);
        std::sort(seqs.begin(), seqs.end());
        size_t n = seqs.size() - PENDING_TRIM_TARGET;
        for (size_t i = 0; i < n; ++i) {
            auto it = pending_.find(seqs[i]);
            sock_->add_verdict(it->second.id, false);
            pending_.erase(it);
            s_.counters->dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }

    NfqueueThreadShared s_;
    std::unique_ptr<NfqueueSocket> sock_;
    std::unique_ptr<PacketInjector> injector_;
    // A pending packet: the kernel's id and its mark when queued.
    struct Queued {
        uint32_t id;
        uint32_t mark;
    };
    std::unordered_map<uint64_t, Queued, SeededHash> pending_;
    uint64_t seq_ = 0;
};

}  // namespace

Result<std::unique_ptr<NfqueueThread>> NfqueueThread::start(NfqueueThreadShared shared) {
    std::unique_ptr<NfqueueThread> t(new NfqueueThread());
    t->shared_ = shared;
    if (!shared.verdicts->valid()) return fail(std::string("eventfd: ") + std::strerror(EMFILE));
    std::promise<Result<void>> ready;
    auto ready_future = ready.get_future();
    t->thread_ = std::thread([shared, ready = std::move(ready)]() mutable {
        auto log = log::get("backend::nfqueue");
        auto close_queue = [&] {
            shared.verdicts->close();
            shared.packets->close();  // tells the run loop that the thread has ended
        };
        auto sock = NfqueueSocket::open();
        if (!sock) {
            log->error("Failed to open NFQUEUE in thread: {}", sock.error().message());
            close_queue();
            ready.set_value(fail("Failed to open NFQUEUE: " + sock.error().message()));
            return;
        }
        if (auto b = (*sock)->bind(shared.queue_num); !b) {
            log->error("Failed to bind to queue {} in thread: {}", shared.queue_num, b.error().message());
            close_queue();
            ready.set_value(
                fail("Failed to bind to queue " + std::to_string(shared.queue_num) + ": " + b.error().message()));
            return;
        }
        ready.set_value({});
        Worker(shared, std::move(*sock)).run();
        close_queue();
    });
    auto r = ready_future.get();
    if (!r) {
        t->thread_.join();
        return fail(r.error());
    }
    return t;
}

void NfqueueThread::wake() { shared_.verdicts->wake(); }

void NfqueueThread::join() {
    if (thread_.joinable()) thread_.join();
}

NfqueueThread::~NfqueueThread() {
    shared_.running->store(false);
    shared_.packets->close();
    wake();
    join();
}

}  // namespace korvane::backend
