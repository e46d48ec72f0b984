#pragma once
// The "nfqueue" backend: steering rules into a netfilter queue, a queue
// thread, and a run loop that decides every queued packet.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/mod/backend.hpp"
#include "backend/mod/cache.hpp"
#include "backend/nfqueue/run_loop.hpp"
#include "backend/nfqueue/steering_rules.hpp"

namespace korvane::backend {

class NfqueueBackend final : public FilterBackend {
public:
    explicit NfqueueBackend(BackendArgs args, SteeringHost host = {});
    // Removes the steering rules even when stop was never called.
    ~NfqueueBackend() override;

    std::string_view name() const override { return "nfqueue"; }
    asio::awaitable<BackendResult> run(std::shared_ptr<ShutdownWatch> shutdown) override;
    asio::awaitable<BackendResult> stop() override;
    BackendStats stats() const override { return counters_->snapshot(); }

    // True from the end of a successful start until run ends.
    bool serving() const { return serving_->load(); }

    // For tests: the settings the run loop gets.
    RunLoopSettings& run_loop_settings() { return settings_; }

private:
    std::string interface_;
    std::vector<std::string> target_cgroups_;
    uint16_t queue_num_;
    std::shared_ptr<DecisionClient> client_;
    std::shared_ptr<ConnectionCache> cache_;
    // Empties the cache when the rules change; kept alive by the backend.
    std::shared_ptr<std::function<void()>> rules_listener_;
    RunLoopSettings settings_;
    SteeringHost host_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StatsCounters> counters_ = std::make_shared<StatsCounters>();
    // Set once an installation began and until a removal: the drop then
    // removes the rules of a run that was never stopped.
    bool rules_may_exist_ = false;
    std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvane::backend
