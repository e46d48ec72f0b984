#include "backend/ebpf/ebpf_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/ebpf/event_readers.hpp"
#include "backend/mod/create.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend::ebpf");
    return l;
}

BackendResult init_error(std::string text) { return Unexpected(BackendError::init(std::move(text))); }

constexpr SteeredQueueTexts kTexts{
    .queue =
        {
            .log_target = "backend::ebpf",
            .open_failed = "Failed to open NFQUEUE: {}",
            .bind_failed = "Failed to bind to NFQUEUE {}: {}",
            .bound = "NFQUEUE handler bound to queue {}",
            .recv_error = "NFQUEUE recv error (may be timeout): {}",
            .too_many_pending = "Too many pending NFQUEUE packets ({}), dropping oldest",
            .verdict_failed = "Failed to set NFQUEUE verdict: {}",
            .exiting = "NFQUEUE handler thread exiting",
            .parse = &kEbpfParseTexts,
        },
    .install_failed = "Failed to setup iptables for hybrid mode: {}",
};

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
    : queue_(args, SteeringFamily::Hybrid, std::move(host), &kTexts), detect_(std::move(detect)) {
    if (!detect_) detect_ = [] { return detect_interface(); };
}

EbpfBackend::~EbpfBackend() {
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

    const auto& q = queue_.state();
    std::string itf = q.interface;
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

    // The kernel map holds what the verdict cache holds; without the cache
    // every connection is decided on its own.
    auto exec = co_await asio::this_coro::executor;
    if (auto r = queue_.start(exec, maps); !r) co_return r;
    {
        std::lock_guard lk(object_lock_);
        if (object_ && object_ != obj) object_->detach();
        object_ = obj;
    }
    logger()->info("Hybrid eBPF+NFQUEUE backend started on interface: {}, queue: {}",
                   q.interface.empty() ? std::string("all") : q.interface, q.queue_num);

    std::vector<std::unique_ptr<EventReaders>> readers;
    BackendResult readers_opened{};
    // The miss records only feed DEBUG lines. Below that level no ring is
    // opened: the classifier's records then end in the kernel at once, where
    // writing, waking for and reading them cost the sending thread more than
    // its whole queue verdict.
    const bool read_records = EventReaders::wanted();
    for (auto [arr, fam] : {std::pair{events.fd, EventFamily::V4}, std::pair{events_v6.fd, EventFamily::V6}}) {
        if (!read_records) break;
        auto r = EventReaders::open(arr, fam, HostPaths::system(), obj);
        if (!r) {
            readers_opened = init_error(r.error());
            break;
        }
        (*r)->spawn(exec, q.running);
        readers.push_back(std::move(*r));
    }
    if (!readers_opened) {
        // The rules stay until stop or the release, as after any start
        // failure past their installation.
        queue_.end_queue();
        for (auto& r : readers) co_await r->close();
        co_return readers_opened;
    }

    if (q.cache) asio::co_spawn(exec, remove_expired_verdicts(q.cache, q.running), asio::detached);
    co_await queue_.serve(shutdown);
    logger()->info("Shutdown signal received, stopping hybrid eBPF+NFQUEUE backend");
    queue_.end_queue();  // drops what is still pending
    for (auto& r : readers) co_await r->close();
    // The rules and the classifier stay until stop or the release of the backend.
    co_return BackendResult{};
}

asio::awaitable<BackendResult> EbpfBackend::stop() {
    queue_.remove();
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
