/*
 * Adapts the shared KorvaneClient to the DecisionClient interface the network backends use. Each
 * call is forwarded to the client, and its answers are copied into the backend's own RuleDecision
 * and ServiceDecision types. Request errors are reduced to their text. The adapter class is local
 * to this file, so make_decision_client is the only way to get one.
 */
#include "backend/mod/client_adapter.hpp"

namespace korvane::backend {

namespace {

// No decision from the client stays no decision. A decision's rule and message strings are moved
// out of the by-value copy rather than copied again.
std::optional<RuleDecision> convert(std::optional<AccessDecision> d) {
    if (!d) return std::nullopt;
    return RuleDecision{std::move(d->matched_rule), std::move(d->rejection_message), d->allowed};
}

class KorvaneDecisionClient final : public DecisionClient {
public:
    explicit KorvaneDecisionClient(std::shared_ptr<KorvaneClient> c) : client_(std::move(c)) {}

    // True once the client holds a rule snapshot, whatever its contents.
    bool has_cached_rules() override { return client_->rule_snapshot() != nullptr; }

    std::optional<RuleDecision> check_access(std::string_view destination, std::optional<std::uint16_t> port,
                                             std::string_view protocol, Scripts scripts) override {
        return convert(client_->check_access(destination, port, protocol, scripts));
    }

    std::optional<RuleDecision> check_dns_query(std::string_view domain, Scripts scripts) override {
        return convert(client_->check_dns_query(domain, scripts));
    }

    std::optional<bool> check_dns_redirect(std::string_view name, Scripts scripts) override {
        return client_->check_dns_redirect(name, scripts);
    }

    bool has_ws_url() const override { return client_->ws_url().has_value(); }

    asio::awaitable<Expected<ServiceDecision, AccessRequestError>> request_access(
        std::string destination, std::optional<std::uint16_t> port, std::string protocol) override {
        auto r = co_await client_->request_access(std::move(destination), port, std::move(protocol));
        // Only the error's text crosses into the backend's error type; its kind is not kept.
        if (!r) co_return Unexpected(AccessRequestError{r.error().to_string()});
        co_return ServiceDecision{r->approved, std::move(r->reason)};
    }

    void watch_rule_changes(std::weak_ptr<std::function<void()>> listener) override {
        // The listener is passed on as a weak pointer, so keeping it alive is left to the caller.
        client_->add_rules_listener(std::move(listener));
    }

private:
    std::shared_ptr<KorvaneClient> client_;
};

}  // namespace

std::shared_ptr<DecisionClient> make_decision_client(std::shared_ptr<KorvaneClient> client) {
    return std::make_shared<KorvaneDecisionClient>(std::move(client));
}

}  // namespace korvane::backend
