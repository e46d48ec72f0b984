#pragma once
// The "ebpf" backend: the egress classifier on one interface passes or drops
// decided destinations in the kernel, while hybrid steering rules hand TCP
// and new UDP flows to a netfilter queue served by the queue path of the
// "nfqueue" backend (verdict cache, per-connection decisions, injected
// answers), with the kernel verdict maps as its verdict recorder. The classifier's verdict map holds what the verdict
// cache holds of destinations decided without a name, entered before the
// kernel verdict is given and removed when the cache entry expires, is
// evicted or is cleared by a rule change. A verdict decided by a name never
// enters it: it would apply to every other name on that address.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/ebpf/egress_object.hpp"
#include "backend/mod/filter_backend.hpp"
#include "backend/mod/cache.hpp"
#include "backend/queue/steered_queue.hpp"

namespace korvane::backend {

class EbpfBackend final : public FilterBackend {
public:
    using DetectInterface = std::function<std::optional<std::string>()>;

    explicit EbpfBackend(BackendArgs args, SteeringHost host = {}, DetectInterface detect = {});
    // Detaches the classifier and removes the steering rules even when stop
    // was never called.
    ~EbpfBackend() override;

    std::string_view name() const override { return "ebpf"; }
    asio::awaitable<BackendResult> run(std::shared_ptr<ShutdownWatch> shutdown) override;
    asio::awaitable<BackendResult> stop() override;
    BackendStats stats() const override { return queue_.state().counters->snapshot(); }

    // True while the queue path serves packets.
    bool serving() const { return queue_.state().serving->load(); }
    // The loaded classifier while the backend holds it (tests).
    std::shared_ptr<ebpf::EgressObject> egress() const;
    RunLoopSettings& run_loop_settings() { return queue_.state().settings; }

private:
    // Mirrors the cache's entries without a name into the verdict maps.
    struct VerdictMaps final : CacheObserver {
        std::shared_ptr<ebpf::EgressObject> owner;  // keeps the map fds open
        ebpf::VerdictMap v4;
        ebpf::VerdictMapV6 v6;
        void stored(const ConnectionKey& key, bool verdict) override;
        void removed(const std::vector<ConnectionKey>& keys) override;
    };

    SteeredQueue queue_;
    DetectInterface detect_;
    mutable std::mutex object_lock_;
    std::shared_ptr<ebpf::EgressObject> object_;  // at most one loaded object
};

}  // namespace korvane::backend
