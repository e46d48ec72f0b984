/*
 * Runs one netfilter queue on a thread of its own: start opens and binds the NfqueueSocket on that
 * thread, waits on a promise for the result, and then the thread hands the socket to a Worker. The
 * Worker's loop reads queued packets, passes them to a RunLoop and sends verdicts back in batches.
 * It is also the RunLoop's VerdictSink: a verdict given while its packet is still being read is
 * matched through current_, and a later one through the pending map by sequence. Shared carries
 * the running flag, the outcome queue whose wake fd interrupts the poll, and a channel closed when
 * the thread ends, which serve awaits.
 */
#include "backend/queue/queue_path.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/queue/nfqueue_socket.hpp"
#include "backend/queue/first_look.hpp"
#include "backend/packet_inject/packet_injector.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/socket_mark.hpp"

namespace korvane::backend {

namespace asio = boost::asio;

namespace {

// Datagrams read per pass before outcomes are taken and verdicts sent again.
constexpr int kReceivesPerPass = 32;
// Upper bound on an idle sleep; ending and outcomes wake the thread at once.
constexpr int kIdlePollMs = 1000;

// The pending map hashes with a seed drawn at thread start, so its layout is
// not predictable from the traffic.
struct SeededHash {
    // Mixed into every key before hashing, so bucket placement depends on a value drawn when the
    // Worker is built.
    uint64_t seed;
    // Xor-shift and multiply rounds spread each input bit over the whole result, so consecutive
    // sequence numbers do not fall into neighbouring buckets.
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

using EndedChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// Held through shared_ptr by both QueuePath and the thread, so it stays alive for whichever of the
// two ends last.
struct QueuePath::Shared {
    std::shared_ptr<std::atomic<bool>> running;
    // Created here; start checks valid() before any thread exists and fails with the eventfd
    // error.
    std::shared_ptr<RunLoop::OutcomeQueue> outcomes = std::make_shared<RunLoop::OutcomeQueue>();
    std::shared_ptr<EndedChannel> ended;  // closed when the thread ends

    // The release store pairs with the acquire load that controls run's loop; wake() makes a poll
    // that may sleep up to kIdlePollMs return at once.
    void end() {
        running->store(false, std::memory_order_release);
        outcomes->wake();
    }
};

namespace {

// A null parse text keeps the texts that the settings already hold.
RunLoopSettings settings_with(RunLoopSettings settings, const QueueTexts& texts) {
    if (texts.parse) settings.parse_texts = texts.parse;  // else the default texts
    return settings;
}

class Worker final : public VerdictSink {
public:
    // loop_ is declared last, so log_ and shared_ are already set when it is built from them;
    // moving it above them would hand the RunLoop empty pointers.
    Worker(const QueueBackendState& backend, const QueueTexts& texts, asio::any_io_executor pool,
           std::shared_ptr<QueuePath::Shared> shared, std::unique_ptr<NfqueueSocket> sock)
        : texts_(texts),
          log_(log::get(texts.log_target)),
          shared_(std::move(shared)),
          running_(backend.running),
          counters_(backend.counters),
          sock_(std::move(sock)),
          pending_(1024, SeededHash{std::random_device{}() * 0x9E3779B97F4A7C15ULL ^ std::random_device{}()}),
          tier_(backend.tier),
          syn_records_(backend.syn_records),
          loop_(settings_with(backend.settings, texts), backend.client, backend.cache, std::move(pool),
                shared_->outcomes, *this, log_) {}

    // Without an injector, denied packets are still dropped, but no DNS redirect, reset or HTTP
    // answer is sent.
    void run(uint16_t queue_num) {
        if (auto inj = PacketInjector::create())
            injector_ = std::move(*inj);
        else
            log_->warn("Failed to create PacketInjector (rejection packets disabled): {}", inj.error().message());
        if (texts_.bound) log_->info(fmt::runtime(texts_.bound), queue_num);

        auto& outcomes = *shared_->outcomes;
        pollfd fds[2] = {{sock_->fd(), POLLIN, 0}, {outcomes.wake_fd(), POLLIN, 0}};
        std::vector<RunLoop::Outcome> batch;
        // Each pass follows the tier, applies finished outcomes, reads up to kReceivesPerPass
        // datagrams, expires, trims, flushes, and then polls unless more may be waiting.
        while (running_->load(std::memory_order_acquire)) {
            follow_tier();
            outcomes.drain(batch);
            for (auto& o : batch) loop_.on_outcome(o);
            batch.clear();

            // True only when all kReceivesPerPass receives returned packets, so the pass skips the
            // poll and reads again.
            bool more = false;
            std::optional<RunLoop::Clock::time_point> drained;
            for (int i = 0; i < kReceivesPerPass; ++i) {
                auto st = sock_->receive([&](uint32_t id, std::span<const uint8_t> bytes) { take_packet(id, bytes); });
                if (st == NfqueueSocket::RecvStatus::Packets) {
                    // A verdict leaves with the receive that read its packet:
                    // the kernel hands one packet per receive, and the
                    // receive that finds the socket empty would delay it.
                    flush();
                    more = i + 1 == kReceivesPerPass;
                    continue;
                }
                // The time the socket was found empty is passed to on_queue_drained once this
                // pass's verdicts are sent.
                if (st == NfqueueSocket::RecvStatus::WouldBlock) drained = RunLoop::Clock::now();
                // Receive errors that happen after running is cleared are not logged.
                if (st == NfqueueSocket::RecvStatus::Error && running_->load())
                    log_->debug(fmt::runtime(texts_.recv_error), errno_text(errno));
                break;
            }
            const auto now = RunLoop::Clock::now();
            loop_.expire(now);
            trim_pending();
            flush();
            loop_.on_verdicts_sent(RunLoop::Clock::now());
            if (drained) loop_.on_queue_drained(*drained);
            if (more) continue;  // the socket may hold more: read on before sleeping

            // The poll waits until the RunLoop's next deadline, rounded up to whole milliseconds
            // and clamped to 0..kIdlePollMs: 2.3 ms ahead gives 3, a deadline already past gives
            // 0, and 5 s gives 1000.
            int timeout = kIdlePollMs;
            if (auto due = loop_.next_deadline()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, kIdlePollMs));
            }
            fds[0].revents = fds[1].revents = 0;
            (void)::poll(fds, 2, timeout);
            // Cleared only when the wake fd was readable; otherwise every later poll would return
            // at once.
            if (fds[1].revents & POLLIN) outcomes.clear_wake();
        }
        // Undecided packets are dropped, never left without a verdict.
        for (auto& [seq, q] : pending_) sock_->add_verdict(q.id, false);
        pending_.clear();
        flush();
        if (texts_.exiting) log_->info(fmt::runtime(texts_.exiting));
    }

    // Verdicts of the run loop, given as they are made.
    void give(PacketVerdict& v) override {
        // Called during on_packet for the packet being read, or later for a packet in the pending
        // map.
        Queued queued;
        if (current_open_ && v.seq == current_.seq) {
            queued = current_.queued;
            current_open_ = false;
        } else {
            auto it = pending_.find(v.seq);
            // Also covers a sequence this sink never queued; nothing is sent for it.
            if (it == pending_.end()) return;  // already given up by a trim
            queued = it->second;
            pending_.erase(it);
        }
        if (v.allowed) {
            counters_->allowed.fetch_add(1, std::memory_order_relaxed);
        } else {
            counters_->dropped.fetch_add(1, std::memory_order_relaxed);
            // A DNS redirect takes precedence over a TCP rejection; the HTTP answer is sent only
            // when the rejection has a message and is HTTP, and a plain reset otherwise.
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
        // Settling re-queues the packet with the verdict in its mark. When settling is off, an
        // allowed packet that carries queue-only bits gets a new mark without them, and every
        // other packet takes a plain verdict.
        if (v.settles_connection && !no_settling_)
            sock_->add_settling_verdict(queued.id, queued.mark, v.allowed);
        else if (v.allowed && (queued.mark & kQueueOnlyMarks))
            sock_->add_verdict(queued.id, true, queued.mark & ~kQueueOnlyMarks);  // the bits are for the agent alone
        else
            sock_->add_verdict(queued.id, v.allowed);
    }

private:
    // A pending packet: the kernel's id and its mark when queued.
    struct Queued {
        uint32_t id = 0;
        uint32_t mark = 0;
    };

    // Follows the tier of the rules in place: whether verdicts settle in
    // conntrack (and entries then leave the table), and whether the kernel
    // marks first payloads.
    void follow_tier() {
        // Work is done only when the tier changes. seen_tier_ starts one below kTierUnknown, so
        // the first pass always applies the tier, even an unknown one.
        const int t = tier_->load(std::memory_order_acquire);
        if (t == seen_tier_) return;
        seen_tier_ = t;
        const bool known = t != QueueBackendState::kTierUnknown;
        const auto tier = static_cast<SteeringTier>(t);
        // An unknown tier keeps settling on and trusts kFreshMark, as the initial values do.
        no_settling_ = known && !tier_settles_connections(tier);
        fresh_marked_ = !known || tier_marks_first_payload(tier);
        // The SYN records are read again only on a tier change.
        loop_.set_syn_records(syn_records_->load(std::memory_order_acquire));
        loop_.set_settled_in_kernel(known && tier_settles_connections(tier));
    }

    void take_packet(uint32_t id, std::span<const uint8_t> bytes) {
        counters_->packets_processed.fetch_add(1, std::memory_order_relaxed);
        const uint32_t mark = sock_->packet_mark();
        // Answered here and never reaches the RunLoop or the pending map.
        if (is_agent_mark(mark)) {
            // The agent's own, queued where the kernel refused the mark
            // match that exempts it ahead of the queue.
            counters_->allowed.fetch_add(1, std::memory_order_relaxed);
            sock_->add_verdict(id, true);
            return;
        }
        // A packet with both connection-mark bits set matches neither value exactly and is
        // dropped.
        if (const uint32_t settled = mark & kConnMarkMask) {
            // Back from a settling verdict: the rules that settle it are not
            // in place (removed, or refused for this IP version). Its verdict
            // is in its mark; it must not go round again.
            const bool allow = settled == kConnMarkAllowed;
            (allow ? counters_->allowed : counters_->dropped).fetch_add(1, std::memory_order_relaxed);
            sock_->add_verdict(id, allow);
            return;
        }
        // Most packets are answered during on_packet; only those still
        // undecided afterwards enter the pending map.
        const uint64_t seq = ++seq_;
        current_ = {seq, {id, mark}};
        current_open_ = true;
        QueuedMeta meta;
        // kFreshMark counts only when the tier in place marks first payloads.
        meta.fresh = fresh_marked_ && (mark & kFreshMark) != 0;
        meta.syn_seen = (mark & kSynSeenMark) != 0;
        meta.checksum_pending = sock_->checksum_pending();
        loop_.on_packet(seq, bytes, meta);
        // give() clears current_open_ when the verdict came during on_packet; only a packet still
        // undecided is kept.
        if (current_open_) pending_.emplace(seq, Queued{id, mark});
        current_open_ = false;
    }

    void flush() {
        if (!sock_->flush_verdicts()) log_->error(fmt::runtime(texts_.verdict_failed), errno_text(errno));
    }

    // Above MAX_PENDING_PACKETS, the oldest packets (lowest sequence) are dropped until
    // PENDING_TRIM_TARGET remain: with 10001 pending, 5001 are dropped. A verdict that arrives
    // later for one of them finds nothing in give().
    void trim_pending() {
        if (pending_.size() <= MAX_PENDING_PACKETS) return;
        log_->warn(fmt::runtime(texts_.too_many_pending), pending_.size());
        std::vector<uint64_t> seqs;
        seqs.reserve(pending_.size());
        for (const auto& [seq, q] : pending_) seqs.push_back(seq);
        std::sort(seqs.begin(), seqs.end());
        const size_t n = seqs.size() - PENDING_TRIM_TARGET;
        for (size_t i = 0; i < n; ++i) {
            auto it = pending_.find(seqs[i]);
            sock_->add_verdict(it->second.id, false);
            pending_.erase(it);
            counters_->dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }

    const QueueTexts& texts_;
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<QueuePath::Shared> shared_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<StatsCounters> counters_;
    std::unique_ptr<NfqueueSocket> sock_;
    std::unique_ptr<PacketInjector> injector_;
    // Keyed by the worker's own sequence, because verdicts come back from the RunLoop by sequence
    // and not by the kernel's packet id.
    std::unordered_map<uint64_t, Queued, SeededHash> pending_;
    struct Current {
        uint64_t seq = 0;
        Queued queued;
    } current_;
    bool current_open_ = false;  // the packet being read has no verdict yet
    uint64_t seq_ = 0;
    std::shared_ptr<std::atomic<int>> tier_;
    std::shared_ptr<QueueBackendState::SynRecordsSlot> syn_records_;
    // Kept one below kTierUnknown so that no stored tier can equal it before the first
    // follow_tier.
    int seen_tier_ = QueueBackendState::kTierUnknown - 1;
    bool no_settling_ = false;
    bool fresh_marked_ = true;
    RunLoop loop_;
};

}  // namespace

// The cache exists only when enabled; with a client as well, every rule change clears it, so no
// cached verdict survives a change of the rules.
QueueBackendState::QueueBackendState(BackendArgs& args)
    : interface(std::move(args.interface)),
      target_cgroups(std::move(args.options.target_cgroups)),
      queue_num(args.queue_num),
      client(std::move(args.client)) {
    if (args.options.cache_enabled)
        cache = std::make_shared<ConnectionCache>(static_cast<size_t>(args.options.cache_max_entries),
                                                  args.options.cache_ttl_secs);
    settings.fallback_policy = args.options.fallback_policy;
    settings.parse_error_policy = args.options.parse_error_policy;
    settings.dns_redirect = args.options.dns_redirect;
    settings.dns_ttl = args.options.dns_ttl;
    if (cache && client) {
        rules_listener = std::make_shared<std::function<void()>>([c = cache] { c->clear(); });
        client->watch_rule_changes(rules_listener);
    }
}

// Stops a worker loop still running when the state is destroyed.
QueueBackendState::~QueueBackendState() { running->store(false); }

// Blocks until the thread has opened and bound the queue or failed to, so the caller learns of an
// open or bind error directly.
Result<std::unique_ptr<QueuePath>> QueuePath::start(Config config) {
    std::unique_ptr<QueuePath> path(new QueuePath());
    const QueueBackendState& backend = *config.backend;
    const QueueTexts& texts = *config.texts;
    auto shared = std::make_shared<Shared>();
    shared->running = backend.running;
    shared->ended = std::make_shared<EndedChannel>(config.pool, 1);
    if (!shared->outcomes->valid()) return fail(std::string("eventfd: ") + errno_text(shared->outcomes->open_errno()));
    path->shared_ = shared;
    // The recorder observes the cache only when a cache exists.
    if (config.recorder && backend.cache) backend.cache->set_observer(config.recorder);

    // Set before the thread starts, so the worker's first check of running finds it true.
    backend.running->store(true);
    std::promise<Result<void>> ready;
    auto ready_future = ready.get_future();
    path->thread_ = std::thread([&backend, &texts, pool = config.pool, shared, ready = std::move(ready)]() mutable {
        auto log = log::get(texts.log_target);
        auto sock = NfqueueSocket::open();
        if (!sock) {
            log->error(fmt::runtime(texts.open_failed), sock.error().message());
            ready.set_value(fail("Failed to open NFQUEUE: " + sock.error().message()));
        } else if (auto b = (*sock)->bind(backend.queue_num); !b) {
            log->error(fmt::runtime(texts.bind_failed), backend.queue_num, b.error().message());
            ready.set_value(
                fail("Failed to bind to queue " + std::to_string(backend.queue_num) + ": " + b.error().message()));
        } else {
            // The worker copies what it keeps of `backend` before the start returns.
            Worker worker(backend, texts, std::move(pool), shared, std::move(*sock));
            // Read before ready is set; once start returns, backend is not read here again.
            const uint16_t queue_num = backend.queue_num;
            ready.set_value({});
            worker.run(queue_num);
        }
        // Runs on every path, failure included, so serve and any pending outcome senders see the
        // end.
        shared->outcomes->close();
        shared->ended->close();  // tells serve that the thread has ended
    });
    auto r = ready_future.get();
    if (!r) {
        // The thread is joined before the failure is returned; it has already ended, having closed
        // its channels.
        path->thread_.join();
        backend.running->store(false);
        return fail(r.error());
    }
    return path;
}

void QueuePath::end() { shared_->end(); }

// True when shutdown ended the wait, false when the queue thread ended by itself.
asio::awaitable<bool> QueuePath::serve(std::shared_ptr<ShutdownWatch> shutdown) {
    using namespace asio::experimental::awaitable_operators;
    auto shared = shared_;
    (void)co_await (shutdown->wait() || shared->ended->async_receive(asio::as_tuple(asio::use_awaitable)));
    co_return shutdown->is_triggered();
}

QueuePath::~QueuePath() {
    // Null only when start failed before any thread was created.
    if (!shared_) return;
    shared_->end();
    if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::backend
