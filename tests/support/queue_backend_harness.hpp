#pragma once
// Runs a network backend ("nfqueue" or "ebpf") on a small runtime of its
// own, inside the network namespace of the calling thread, with a rule client
// that tests fill in.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "backend/mod/filter_backend.hpp"
#include "backend/mod/decision.hpp"
#include "util/shutdown.hpp"

namespace korvane::test {

// Rules by exact destination text (name, or address when there is no name).
class FakeRuleClient : public backend::DecisionClient {
public:
    std::map<std::string, bool> allow;  // destination -> allowed
    bool default_allow = false;
    std::optional<std::string> rejection_message;
    // Decisions for this destination wait `slow_delay` first (an access request, a script).
    std::string slow_destination;
    std::chrono::milliseconds slow_delay{0};
    // With ws, every deny becomes an access request answered from `approve`
    // (destination -> approved; absent: the request fails).
    bool ws = false;
    // False: nothing is decided at once, every decision goes the way of one that waits.
    bool sync = true;
    std::map<std::string, bool> approve;
    int access_requests = 0;

    // While the backend runs: changes a rule (or an answer to an access
    // request) and tells the backend, as a rules update does.
    void set_rule(const std::string& destination, bool allowed);
    void set_approval(const std::string& destination, bool approved);
    void watch_rule_changes(std::weak_ptr<std::function<void()>> listener) override;

    // At once, except for the slow destination (a script rule would run):
    // that one waits `slow_delay` where scripts run.
    bool has_cached_rules() override { return true; }
    std::optional<backend::RuleDecision> check_access(std::string_view destination, std::optional<uint16_t> port,
                                                      std::string_view protocol, Scripts scripts) override;
    std::optional<backend::RuleDecision> check_dns_query(std::string_view domain, Scripts scripts) override;
    std::optional<bool> check_dns_redirect(std::string_view name, Scripts scripts) override;
    bool has_ws_url() const override { return ws; }
    boost::asio::awaitable<Expected<backend::ServiceDecision, backend::AccessRequestError>> request_access(
        std::string destination, std::optional<uint16_t> port, std::string protocol) override;

private:
    bool waits(std::string_view destination) const;
    backend::RuleDecision decide(const std::string& destination) const;
    void notify();
    mutable std::mutex mu_;
    std::vector<std::weak_ptr<std::function<void()>>> listeners_;
};

class RunningBackend {
public:
    // Builds and starts the backend; returns once its rules are in place (or run failed).
    RunningBackend(std::unique_ptr<backend::FilterBackend> backend, std::function<bool()> ready, int threads = 2);
    // Stops it if still running.
    ~RunningBackend();

    // Triggers shutdown, then calls stop; run's result, else stop's failure.
    backend::BackendResult finish(bool call_stop = true);
    // run's result when it already ended (start failure), else none.
    std::optional<backend::BackendResult> ended_early();
    backend::FilterBackend& backend() { return *backend_; }
    // Releases the backend object (its drop removes the rules).
    void release();

private:
    boost::asio::io_context io_;
    std::unique_ptr<backend::FilterBackend> backend_;
    std::shared_ptr<ShutdownWatch> shutdown_ = std::make_shared<ShutdownWatch>();
    std::promise<backend::BackendResult> result_;
    std::shared_future<backend::BackendResult> result_future_ = result_.get_future().share();
    std::vector<std::thread> threads_;
    bool finished_ = false;
};

}  // namespace korvane::test
