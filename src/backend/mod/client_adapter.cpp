#include "backend/mod/client_adapter.hpp"

#include "util/text.hpp"

namespace korvane::backend {

namespace {

RuleDecision convert(AccessDecision d) {
    return RuleDecision{std::move(d.matched_rule), std::move(d.rejection_message), d.allowed};
}

class KorvaneDecisionClient final : public DecisionClient {
public:
    explicit KorvaneDecisionClient(std::shared_ptr<KorvaneClient> c) : client_(std::move(c)) {}

    asio::awaitable<bool> has_cached_rules() override { co_return client_->rule_snapshot() != nullptr; }

    asio::awaitable<RuleDecision> check_access(std::string destination, std::optional<std::uint16_t> port,
                                               std::string protocol) override {
        co_return convert(co_await client_->check_access(std::move(destination), port, std::move(protocol)));
    }

    asio::awaitable<RuleDecision> check_dns_query(std::string domain) override {
        co_return convert(co_await client_->check_dns_query(std::move(domain)));
    }

    bool has_ws_url() const override { return client_->ws_url().has_value(); }

    asio::awaitable<Expected<ServiceDecision, AccessRequestError>> request_access(
        std::string destination, std::optional<std::uint16_t> port, std::string protocol) override {
        auto r = co_await client_->request_access(std::move(destination), port, std::move(protocol));
        if (!r) co_return Unexpected(AccessRequestError{r.error().to_string()});
        co_return ServiceDecision{r->approved, std::move(r->reason)};
    }

    asio::awaitable<bool> check_dns_redirect(std::string name) override {
        auto snapshot = client_->indexed_snapshot();
        co_return snapshot && dns_redirect_denied(*snapshot, name);
    }

    std::optional<bool> has_cached_rules_now() override { return client_->rule_snapshot() != nullptr; }

    std::optional<RuleDecision> check_access_now(std::string_view destination, std::optional<std::uint16_t> port,
                                                 std::string_view protocol) override {
        auto snapshot = client_->indexed_snapshot();
        if (!snapshot) return convert(client_->check_access_now(destination, port, protocol));
        auto d = decide_access_without_scripts(*snapshot, destination, port, protocol);
        if (!d) return std::nullopt;
        return convert(std::move(*d));
    }

    std::optional<RuleDecision> check_dns_query_now(std::string_view domain) override {
        auto snapshot = client_->indexed_snapshot();
        if (!snapshot) return convert(client_->check_dns_query_now(domain));
        auto d = decide_dns_query_without_scripts(*snapshot, domain);
        if (!d) return std::nullopt;
        return convert(std::move(*d));
    }

    std::optional<bool> check_dns_redirect_now(std::string_view name) override {
        auto snapshot = client_->indexed_snapshot();
        if (!snapshot) return false;
        return dns_redirect_denied_without_scripts(*snapshot, name);
    }

    void watch_rule_changes(std::weak_ptr<std::function<void()>> listener) override {
        client_->add_rules_listener(std::move(listener));
    }

private:
    std::shared_ptr<KorvaneClient> client_;
};

}  // namespace

namespace {

// `for_each_rule(try_rule)` offers rules in cache order until try_rule
// returns true; it may leave out only rules whose pattern cannot match.
// None when `scripts` is false and a script rule would have to run.
template <class ForEachRule>
std::optional<bool> redirect_denied(const RuleCache& cache, ForEachRule&& for_each_rule, std::string_view name,
                                    bool scripts = true) {
    std::optional<ScriptContext> ctx;  // built only when a script rule is reached
    std::optional<bool> denied;
    bool needs_script = false;
    for_each_rule([&](const Rule& rule) {
        if (!is_network_access_type(rule.access_type)) return false;
        // A blanket "let DNS through" rule must not exempt names that other
        // rules deny from the redirect.
        if (rule.action == Policy::Allow && rule.port == 53 && iequals_ascii(rule.protocol, "udp")) return false;
        if (!pattern_matches(name, rule.destination_pattern)) return false;
        if (rule.rule_type == RuleType::Simple) {
            denied = rule.action == Policy::Deny;
            return true;
        }
        if (!scripts) {
            needs_script = true;
            return true;
        }
        if (!ctx) ctx = make_script_context(cache, name, std::uint16_t{53}, "dns", unix_timestamp_now());
        auto outcome = apply_rule(rule, *ctx, name);
        if (outcome.kind == RuleOutcome::Kind::NoMatch) return false;
        denied = outcome.kind == RuleOutcome::Kind::Deny;
        return true;
    });
    if (needs_script) return std::nullopt;
    return denied ? *denied : cache.default_policy == Policy::Deny;
}

auto candidates(const IndexedRules& rules, std::string_view name) {
    return [&rules, name](auto&& try_rule) {
        rules.index.for_each_candidate(name, [&](std::size_t pos) { return try_rule(rules.cache.rules[pos]); });
    };
}

}  // namespace

bool dns_redirect_denied(const RuleCache* cache, std::string_view name) {
    if (!cache) return false;
    return *redirect_denied(
        *cache,
        [&](auto&& try_rule) {
            for (const Rule& rule : cache->rules)
                if (try_rule(rule)) return;
        },
        name);
}

bool dns_redirect_denied(const IndexedRules& rules, std::string_view name) {
    return *redirect_denied(rules.cache, candidates(rules, name), name);
}

std::optional<bool> dns_redirect_denied_without_scripts(const IndexedRules& rules, std::string_view name) {
    return redirect_denied(rules.cache, candidates(rules, name), name, false);
}

std::shared_ptr<DecisionClient> make_decision_client(std::shared_ptr<KorvaneClient> client) {
    return std::make_shared<KorvaneDecisionClient>(std::move(client));
}

}  // namespace korvane::backend
