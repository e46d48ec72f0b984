#pragma once
// The "nfqueue" backend: steering rules into a netfilter queue and the queue
// path that decides every queued packet.

#include <memory>
#include <string>

#include "backend/mod/filter_backend.hpp"
#include "backend/queue/steered_queue.hpp"

namespace korvane::backend {

class NfqueueBackend final : public FilterBackend {
public:
    explicit NfqueueBackend(BackendArgs args, SteeringHost host = {});

    std::string_view name() const override { return "nfqueue"; }
    asio::awaitable<BackendResult> run(std::shared_ptr<ShutdownWatch> shutdown) override;
    asio::awaitable<BackendResult> stop() override;
    BackendStats stats() const override { return queue_.state().counters->snapshot(); }

    // True from the end of a successful start while the queue thread serves.
    bool serving() const { return queue_.state().serving->load(); }

    // For tests: the settings the run loop gets.
    RunLoopSettings& run_loop_settings() { return queue_.state().settings; }

private:
    // Its release removes the rules of a run that was never stopped.
    SteeredQueue queue_;
};

}  // namespace korvane::backend
