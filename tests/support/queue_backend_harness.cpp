/*
 * Supplies the test side of a running filter backend. FakeRuleClient answers the backend's
 * decision queries from maps the test fills in, all under one mutex. It tells the registered
 * listeners whenever a rule or an approved access request changes what it would answer.
 * RunningBackend starts the backend's run coroutine on a private io_context served by worker
 * threads and waits until a readiness probe passes. It later shuts the backend down through the
 * shared ShutdownWatch and collects run's result through a promise.
 */
#include "support/queue_backend_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>


namespace korvane::test {

namespace asio = boost::asio;

backend::RuleDecision FakeRuleClient::decide(const std::string& destination) const {
    std::lock_guard lk(mu_);
    backend::RuleDecision d;
    auto it = allow.find(destination);
    // Only an explicit rule names the decision; a destination without one takes default_allow and
    // leaves rule_name empty.
    d.allowed = it != allow.end() ? it->second : default_allow;
    if (it != allow.end()) d.rule_name = destination;
    if (!d.allowed) d.rejection_message = rejection_message;
    return d;
}

asio::awaitable<Expected<backend::ServiceDecision, backend::AccessRequestError>> FakeRuleClient::request_access(
    std::string destination, std::optional<uint16_t>, std::string) {
    std::optional<bool> answer;
    {
        std::lock_guard lk(mu_);
        ++access_requests;
        if (auto it = approve.find(destination); it != approve.end()) answer = it->second;
    }
    // A destination missing from approve makes the request fail, as if the connection had dropped.
    if (!answer) co_return Unexpected(backend::AccessRequestError{"Connection lost"});
    // An approval changes later answers, so the listeners are told.
    if (*answer) notify();
    co_return backend::ServiceDecision{*answer, std::nullopt};
}

void FakeRuleClient::set_rule(const std::string& destination, bool allowed) {
    {
        std::lock_guard lk(mu_);
        allow[destination] = allowed;
    }
    notify();
}

void FakeRuleClient::set_approval(const std::string& destination, bool approved) {
    std::lock_guard lk(mu_);
    approve[destination] = approved;
}

void FakeRuleClient::watch_rule_changes(std::weak_ptr<std::function<void()>> listener) {
    std::lock_guard lk(mu_);
    listeners_.push_back(std::move(listener));
}

// Live listeners are copied under the lock and called outside it, so a listener that calls back
// into this client does not deadlock on mu_. Expired listeners are skipped but stay in the list.
void FakeRuleClient::notify() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lk(mu_);
        for (auto& l : listeners_)
            if (auto p = l.lock()) live.push_back(std::move(p));
    }
    for (auto& f : live) (*f)();
}

bool FakeRuleClient::waits(std::string_view destination) const {
    std::lock_guard lk(mu_);
    // With sync off, every destination waits; otherwise only slow_destination waits, and only when
    // it is set.
    return !sync || (!slow_destination.empty() && destination == slow_destination);
}

std::optional<backend::RuleDecision> FakeRuleClient::check_access(std::string_view destination,
                                                                  std::optional<uint16_t>, std::string_view,
                                                                  Scripts scripts) {
    if (waits(destination)) {
        // Under Defer, a decision that would wait returns none; otherwise the slow destination
        // sleeps slow_delay and is then decided.
        if (scripts == Scripts::Defer) return std::nullopt;
        if (destination == slow_destination) std::this_thread::sleep_for(slow_delay);
    }
    return decide(std::string(destination));
}

std::optional<backend::RuleDecision> FakeRuleClient::check_dns_query(std::string_view domain, Scripts scripts) {
    if (scripts == Scripts::Defer && waits(domain)) return std::nullopt;
    return decide(std::string(domain));
}

std::optional<bool> FakeRuleClient::check_dns_redirect(std::string_view name, Scripts scripts) {
    if (scripts == Scripts::Defer && waits(name)) return std::nullopt;
    // A denied name is redirected, so true means redirect.
    return !decide(std::string(name)).allowed;
}

RunningBackend::RunningBackend(std::unique_ptr<backend::FilterBackend> backend, std::function<bool()> ready,
                               int threads)
    : backend_(std::move(backend)) {
    // Run's completion sets the promise exactly once; an exception thrown by run becomes an init
    // error.
    asio::co_spawn(io_, backend_->run(shutdown_), [this](std::exception_ptr e, backend::BackendResult r) {
        if (e)
            result_.set_value(Unexpected(backend::BackendError::init("run threw")));
        else
            result_.set_value(std::move(r));
    });
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] {
        // The guard keeps io_.run() from returning while the queue is briefly empty, so the
        // threads end only at io_.stop().
        auto guard = asio::make_work_guard(io_);
        io_.run();
    });
    // Polls every 5 ms for about 5 s at most; after that the constructor returns whether or not
    // the backend is ready.
    for (int i = 0; i < 1000; ++i) {
        if (result_future_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
        if (ready()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<backend::BackendResult> RunningBackend::ended_early() {
    if (result_future_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return std::nullopt;
    // The result has been taken, so the destructor neither triggers shutdown nor waits.
    finished_ = true;
    return result_future_.get();
}

backend::BackendResult RunningBackend::finish(bool call_stop) {
    finished_ = true;
    shutdown_->trigger();
    auto r = result_future_.get();
    if (call_stop && backend_) {
        // stop runs on the io_ threads while this thread blocks on the future; its error is
        // returned only when run itself succeeded.
        auto stopped = asio::co_spawn(io_, backend_->stop(), asio::use_future).get();
        if (r && !stopped) return stopped;
    }
    return r;
}

void RunningBackend::release() { backend_.reset(); }

RunningBackend::~RunningBackend() {
    if (!finished_) {
        shutdown_->trigger();
        result_future_.wait();
    }
    // The threads are stopped and joined before the backend is destroyed, so no handler can run on
    // a freed backend.
    io_.stop();
    for (auto& t : threads_) t.join();
    backend_.reset();
}

}  // namespace korvane::test
