#include "backend/ebpf/ebpf_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/ebpf/event_readers.hpp"
#include "backend/mod/create.hpp"
#include "backend/nfqueue/queue_thread.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::ebpf");
    return l;
}

BackendResult init_error(std::string text) { return Unexpected(BackendError::init(std::move(text))); }

asio::awaitable<void> serve(std::shared_ptr<PacketChannel> packets, std::shared_ptr<RunLoop> loop) {
    for (;;) {
        auto [ec, pkt] = co_await packets->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // closed: shutdown, or the queue thread has ended
        loop->on_packet(std::move(pkt));
    }
}

// Expired cache entries leave the kernel map too, within about a second.
asio::awaitable<void> remove_expired_verdicts(std::shared_ptr<ConnectionCache> cache,
                                              std::shared_ptr<std::atomic<bool>> running) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (running->load()) {
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        cache->remove_expired();
    }
}

asio::awaitable<void> close_on_shutdown(std::shared_ptr<ShutdownWatch> shutdown,
                                        std::shared_ptr<PacketChannel> packets) {
    co_await shutdown->wait();
    packets->close();
}

}  // namespace

void EbpfBackend::VerdictMaps::stored(const ConnectionKey& key, bool verdict) {
    if (key.name) return;
    const std::uint8_t value = verdict ? 0 : 1;
    if (key.address.is_v4()) {
        if (auto r = v4.update(ebpf::addr_v4_packet_order(key.address.data()), key.port, value); !r)
            logger()->warn("Failed to update VERDICT_MAP: {}", r.error());
    } else {
        if (auto r = v6.update(ebpf::addr_v6_value(key.address.data()), key.port, value); !r)
            logger()->warn("Failed to update VERDICT_MAP_V6: {}", r.error());
    }
}

void EbpfBackend::VerdictMaps::removed(const std::vector<ConnectionKey>& keys) {
    for (const auto& key : keys) {
        if (key.name) continue;
        if (key.address.is_v4())
            v4.remove(ebpf::addr_v4_packet_order(key.address.data()), key.port);
        else
            v6.remove(ebpf::addr_v6_value(key.address.data()), key.port);
    }
}

EbpfBackend::EbpfBackend(BackendArgs args, SteeringHost host, DetectInterface detect)
    : interface_(std::move(args.interface)),
      target_cgroups_(std::move(args.options.target_cgroups)),
      queue_num_(args.queue_num),
      client_(std::move(args.client)),
      host_(std::move(host)),
      detect_(std::move(detect)) {
    if (args.options.cache_enabled)
        cache_ = std::make_shared<ConnectionCache>(static_cast<size_t>(args.options.cache_max_entries),
                                                   args.options.cache_ttl_secs);
    settings_.fallback_policy = args.options.fallback_policy;
    settings_.parse_error_policy = args.options.parse_error_policy;
    settings_.dns_redirect = args.options.dns_redirect;
    settings_.dns_ttl = args.options.dns_ttl;
    if (cache_ && client_) {
        rules_listener_ = std::make_shared<std::function<void()>>([cache = cache_] { cache->clear(); });
        client_->watch_rule_changes(rules_listener_);
    }
    if (!detect_) detect_ = [] { return detect_interface(); };
}

EbpfBackend::~EbpfBackend() {
    running_->store(false);
    if (rules_may_exist_) remove_hybrid_rules(target_cgroups_, queue_num_, host_);
    std::lock_guard lk(object_lock_);
    if (object_) object_->detach();
}

std::shared_ptr<ebpf::EgressObject> EbpfBackend::egress() const {
    std::lock_guard lk(object_lock_);
    return object_;
}

asio::awaitable<BackendResult> EbpfBackend::run(std::shared_ptr<ShutdownWatch> shutdown) {
    using namespace ebpf;
    auto opened = EgressObject::open();
    if (!opened) co_return init_error("Failed to load eBPF program: " + opened.error());
    // Shared with the queue thread's map writer, so that the map fds stay
    // open for as long as it may write.
    std::shared_ptr<EgressObject> obj = std::move(*opened);

    std::string itf = interface_;
    if (itf.empty()) {
        auto detected = detect_();
        if (!detected)
            co_return init_error(
                "No network interface specified and auto-detection failed. Set 'interface' in your config.");
        itf = std::move(*detected);
    }
    (void)obj->add_clsact(itf);  // an existing hook is fine; attach reports real failures
    bpf_program* prog = obj->egress_program();
    if (!prog) co_return init_error("korvane_egress program not found");
    if (auto r = obj->check_classifier(prog); !r) co_return init_error("Failed to get program: " + r.error());
    if (auto r = obj->load(); !r) co_return init_error("Failed to load TC program: " + r.error());
    if (auto r = obj->attach_egress(prog, itf); !r) co_return init_error("Failed to attach TC program: " + r.error());
    logger()->info("eBPF TC program attached to {} egress (fast path)", itf);

    // The skeleton has every map, so none can be missing; each is checked
    // for the type and shape the classifier's records need.
    const EgressMaps object_maps = obj->maps();
    auto maps = std::make_shared<VerdictMaps>();
    maps->owner = obj;
    {
        auto h = VerdictMap::open(object_maps.verdict_map);
        if (!h) co_return init_error("Failed to create VERDICT_MAP handle: " + h.error());
        maps->v4 = *h;
    }
    {
        auto h = VerdictMapV6::open(object_maps.verdict_map_v6);
        if (!h) co_return init_error("Failed to create VERDICT_MAP_V6 handle: " + h.error());
        maps->v6 = *h;
    }
    struct PerfStep {
        const bpf::MapHandle& map;
        const char* bad;
        PerfArray* into;
    };
    PerfArray events, events_v6, sni_events, sni_events_v6;
    const PerfStep perf_steps[] = {
        {object_maps.events, "Failed to create perf array: ", &events},
        {object_maps.sni_events, "Failed to create SNI perf array: ", &sni_events},
        {object_maps.events_v6, "Failed to create V6 perf array: ", &events_v6},
        {object_maps.sni_events_v6, "Failed to create V6 SNI perf array: ", &sni_events_v6},
    };
    for (const auto& step : perf_steps) {
        auto a = PerfArray::open(step.map);
        if (!a) co_return init_error(step.bad + a.error());
        *step.into = *a;
    }

    // The queue is bound before any rule steers packets to it: packets of a
    // queue that nobody reads are dropped.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto packets = std::make_shared<PacketChannel>(strand, PACKET_QUEUE_CAPACITY);
    auto verdicts = std::make_shared<VerdictQueue<PacketVerdict>>();
    running_->store(true);
    // The kernel map holds what the verdict cache holds; without the cache
    // every connection is decided on its own.
    if (cache_) cache_->set_observer(maps);
    auto connections = std::make_shared<ConnectionTable>();
    NfqueueThreadShared shared{queue_num_, running_, counters_, packets,
                               verdicts,   cache_,   connections, settings_.parse_error_policy, true};
    auto thread = NfqueueThread::start(shared);
    if (!thread) {
        running_->store(false);
        co_return init_error(thread.error().message());
    }
    rules_may_exist_ = true;
    if (auto r = install_hybrid_rules(target_cgroups_, queue_num_, host_); !r) {
        auto err = BackendError::init(r.error().message());
        logger()->error("Failed to setup iptables for hybrid mode: {}", err.message());
        running_->store(false);
        thread->reset();
        co_return Unexpected(err);
    }
    {
        std::lock_guard lk(object_lock_);
        if (object_ && object_ != obj) object_->detach();
        object_ = obj;
    }
    logger()->info("Hybrid eBPF+NFQUEUE backend started on interface: {}, queue: {}",
                   interface_.empty() ? std::string("all") : interface_, queue_num_);

    auto exec = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<EventReaders>> readers;
    BackendResult start_failure{};
    for (auto [arr, fam] : {std::pair{events.fd, EventFamily::V4}, std::pair{events_v6.fd, EventFamily::V6}}) {
        auto r = EventReaders::open(arr, fam);
        if (!r) {
            start_failure = init_error(r.error());
            break;
        }
        (*r)->spawn(exec, running_);
        readers.push_back(std::move(*r));
    }
    if (!start_failure) {
        running_->store(false);
        packets->close();
        thread->reset();
        for (auto& r : readers) co_await r->close();
        remove_hybrid_rules(target_cgroups_, queue_num_, host_);
        co_return start_failure;
    }

    auto loop = std::make_shared<RunLoop>(strand, settings_, client_, cache_, verdicts, connections);
    serving_->store(true);
    asio::co_spawn(strand, close_on_shutdown(shutdown, packets), asio::detached);
    if (cache_) asio::co_spawn(strand, remove_expired_verdicts(cache_, running_), asio::detached);
    co_await asio::co_spawn(strand, serve(packets, loop), asio::use_awaitable);
    serving_->store(false);

    // The packet queue also closes when the queue thread ends on its own;
    // the loop then only waits for shutdown.
    if (!shutdown->is_triggered()) co_await shutdown->wait();
    logger()->info("Shutdown signal received, stopping hybrid eBPF+NFQUEUE backend");
    running_->store(false);
    packets->close();
    thread->reset();  // drops what is still pending
    for (auto& r : readers) co_await r->close();
    remove_hybrid_rules(target_cgroups_, queue_num_, host_);
    // The classifier stays attached until stop or the release of the backend.
    co_return BackendResult{};
}

asio::awaitable<BackendResult> EbpfBackend::stop() {
    running_->store(false);
    remove_hybrid_rules(target_cgroups_, queue_num_, host_);
    rules_may_exist_ = false;
    std::shared_ptr<ebpf::EgressObject> obj;
    {
        std::lock_guard lk(object_lock_);
        obj = std::move(object_);
    }
    if (obj) obj->detach();
    logger()->info("Hybrid eBPF+NFQUEUE backend stopped");
    co_return BackendResult{};
}

}  // namespace korvane::backend
