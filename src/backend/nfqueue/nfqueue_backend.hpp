#pragma once
// The "nfqueue" backend: steering rules into a netfilter queue and the queue
// path that decides every queued packet.

#include <memory>
#include <string>

#include "backend/mod/backend.hpp"
#include "backend/nfqueue/queue_path.hpp"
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
    BackendStats stats() const override { return q_.counters->snapshot(); }

    // True from the end of a successful start until run ends.
    bool serving() const { return q_.serving->load(); }

    // For tests: the settings the run loop gets.
    RunLoopSettings& run_loop_settings() { return q_.settings; }

private:
    QueueBackendState q_;
    SteeringHost host_;
    // Set once an installation began and until a removal: the drop then
    // removes the rules of a run that was never stopped.
    bool rules_may_exist_ = false;
};

}  // namespace korvane::backend
