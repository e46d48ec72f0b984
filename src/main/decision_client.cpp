/*
 * Adapts a shared client to the backend DecisionClient interface and holds the walk over the rules
 * for DNS redirects. ClientDecisions forwards each check to the client and converts its
 * AccessDecision or access-request result into the backend's types. has_cached_rules and
 * check_dns_redirect read the client's current rule snapshot. dns_redirect_denied goes through one
 * snapshot's rules in order and stops at the first rule that decides.
 */
#include "main/decision_client.hpp"

#include <cstring>

namespace korvane {

namespace {

// Case-insensitive only for ASCII: 'A' to 'Z' are folded by adding 32, and every other byte is
// compared as it is, so "UDP" equals "udp".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// d is taken by value, so matched_rule and rejection_message are moved out of this copy only.
backend::RuleDecision to_rule_decision(AccessDecision d) {
    return backend::RuleDecision{std::move(d.matched_rule), std::move(d.rejection_message), d.allowed};
}

class ClientDecisions final : public backend::DecisionClient {
public:
    explicit ClientDecisions(std::shared_ptr<KorvaneClient> client) : client_(std::move(client)) {}

    asio::awaitable<bool> has_cached_rules() override { co_return client_->rule_snapshot() != nullptr; }

    asio::awaitable<backend::RuleDecision> check_access(std::string destination, std::optional<std::uint16_t> port,
                                                        std::string protocol) override {
        co_return to_rule_decision(co_await client_->check_access(std::move(destination), port, std::move(protocol)));
    }

    asio::awaitable<backend::RuleDecision> check_dns_query(std::string domain) override {
        co_return to_rule_decision(co_await client_->check_dns_query(std::move(domain)));
    }

    bool has_ws_url() const override { return client_->ws_url().has_value(); }

    asio::awaitable<Expected<backend::ServiceDecision, backend::AccessRequestError>> request_access(
        std::string destination, std::optional<std::uint16_t> port, std::string protocol) override {
        auto r = co_await client_->request_access(std::move(destination), port, std::move(protocol));
        // A failed request becomes an AccessRequestError carrying only the error's text.
        if (!r) co_return Unexpected(backend::AccessRequestError{r.error().to_string()});
        co_return backend::ServiceDecision{r->approved, std::move(r->reason)};
    }

    asio::awaitable<bool> check_dns_redirect(std::string name) override {
        auto snapshot = client_->rule_snapshot();
        co_return dns_redirect_denied(snapshot.get(), name);
    }

private:
    std::shared_ptr<KorvaneClient> client_;
};

}  // namespace

// Goes through the rules in cache order, skipping those whose access type is not a network type. A
// matching Simple rule ends the walk and denies only if its action is Deny. Other rule types go
// through apply_rule; an outcome other than Allow or Deny moves on to the next rule. With no
// decision, the cache's default policy decides; with no cache, the result is false.
bool dns_redirect_denied(const RuleCache* cache, std::string_view name) {
    if (!cache) return false;
    std::optional<ScriptContext> ctx;
    for (const Rule& rule : cache->rules) {
        if (!is_network_access_type(rule.access_type)) continue;
        // An allow for plain DNS traffic says nothing about the names asked for.
        if (rule.action == Policy::Allow && rule.port == std::uint16_t{53} && iequals(rule.protocol, "udp")) continue;
        if (!pattern_matches(name, rule.destination_pattern)) continue;
        if (rule.rule_type == RuleType::Simple) return rule.action == Policy::Deny;
        // Built at the first scripted rule and reused for the rest, with port 53, protocol "dns"
        // and the current time fixed once for the whole walk.
        if (!ctx) ctx = make_script_context(*cache, name, std::uint16_t{53}, "dns", unix_timestamp_now());
        RuleOutcome outcome = apply_rule(rule, *ctx, name);
        if (outcome.kind == RuleOutcome::Kind::Allow) return false;
        if (outcome.kind == RuleOutcome::Kind::Deny) return true;
    }
    return cache->default_policy == Policy::Deny;
}

std::shared_ptr<backend::DecisionClient> make_decision_client(std::shared_ptr<KorvaneClient> client) {
    return std::make_shared<ClientDecisions>(std::move(client));
}

}  // namespace korvane
