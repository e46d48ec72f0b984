/*
 * Fetches the agent's rules and identity from the central service over REST and merges them into
 * the client's rule cache. fetch_once converts each response rule with rule_from_response, sorts
 * the result, and either replaces the cached rules or, when no cache exists yet, builds one from
 * the identity that get_agent_info parked in RestState. After a failed fetch, fetch_rules starts
 * at most one background retry_fetch. The tasks coordinate through rules_fetched and
 * retry_running, which are read and written only under RestState::mu.
 */
#include "korvane_client/rest_fetch.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api-client/src/apis/agent_api_api.hpp"
#include "protocol/host_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("korvane_client"); }

void apply_identity(RuleCache& c, const api::models::AgentInfoResponse& r) {
    c.agent_id = r.agent_id;
    c.agent_name = r.agent_name;
    c.agent_tags = r.agent_tags;
    // Any value other than "allow" in some ASCII case, including an empty or unknown one, becomes
    // Deny.
    c.default_policy = iequals_ascii(r.default_policy, "allow") ? Policy::Allow : Policy::Deny;
    c.track_all_requests = r.track_all_requests.value_or(false);
}

template <class E>
ClientError backend_error(const api::ApiError<E>& e) {
    // A response without an HTTP status is reported as status 500.
    return ClientError::backend(e.status().value_or(500), e.debug());
}

// One REST rule fetch: request, conversion, storage.
asio::awaitable<Expected<std::vector<Rule>, ClientError>> fetch_once(KorvaneClient& client, RestState& rest) {
    auto log = logger();
    log->info("Fetching rules from backend");
    auto res = co_await api::api_routers_agent_api_get_rules(rest.config);
    if (!res) {
        auto err = backend_error(res.error());
        log->error("Failed to fetch rules: {} - {}", err.status(), err.detail());
        co_return Unexpected(std::move(err));
    }
    std::vector<Rule> rules;
    rules.reserve(res->size());
    // Rules that rule_from_response rejects are left out here, so the stored count can be smaller
    // than the response size.
    for (auto& r : *res)
        if (auto rule = rule_from_response(std::move(r))) rules.push_back(std::move(*rule));
    sort_rules(rules);
    log->info("Fetched {} rules from backend", rules.size());
    // When a cache exists, only its rules change and the identity fields stay. Otherwise the
    // parked identity, or a default one with a Deny policy, is combined with the rules to form the
    // first cache.
    client.update_rule_cache([&](std::optional<RuleCache>& cache) {
        if (cache) {
            cache->rules = rules;
            return;
        }
        // The lock is needed because get_agent_info writes rest.identity under the same mutex.
        std::lock_guard lk(rest.mu);
        cache = rest.identity ? *rest.identity : RuleCache{};
        cache->rules = rules;
    });
    {
        std::lock_guard lk(rest.mu);
        rest.rules_fetched = true;
        // The parked identity is used up. Later get_agent_info calls find the cache and apply the
        // identity to it directly.
        rest.identity.reset();
    }
    co_return rules;
}

// Retries a failed rule fetch with the WebSocket's doubling wait until one succeeds.
asio::awaitable<void> retry_fetch(std::shared_ptr<KorvaneClient> client) {
    // The shared_ptr argument keeps the client, and the rest state and options reached through it,
    // alive across every suspension.
    auto& rest = *client->rest_state();
    const Timing& timing = client->options().timing;
    auto ex = co_await asio::this_coro::executor;
    auto delay = timing.initial_reconnect_delay;
    for (;;) {
        asio::steady_timer t(ex, delay);
        // as_tuple keeps a timer error from throwing. The wait's outcome is not checked.
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lk(rest.mu);
            // A fetch_rules call may have succeeded during the wait. In that case the task ends
            // without sending a request.
            if (rest.rules_fetched) {
                rest.retry_running = false;
                co_return;
            }
        }
        auto r = co_await fetch_once(*client, rest);
        if (r) {
            std::lock_guard lk(rest.mu);
            rest.retry_running = false;
            co_return;
        }
        // Each failed attempt doubles the wait up to the cap. For example, a 1 s start and a 30 s
        // cap give waits of 1, 2, 4, 8, 16, 30, 30 s.
        delay = std::min(delay * 2, timing.max_reconnect_delay);
        logger()->info("Retrying rule fetch in {}s", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    }
}

}  // namespace

Expected<std::shared_ptr<RestState>, std::string> make_rest_state(const RestSettings& settings, const ClientOptions& options) {
    http_transport::HttpClientOptions http;
    http.request_timeout = settings.timeout;
    http.connect_timeout = options.timing.rest_connect_timeout;
    http.tls = options.tls;
    auto hc = http_transport::HttpClient::create(std::move(http));
    if (!hc) return Unexpected(hc.error());
    auto st = std::make_shared<RestState>();
    st->config.base_url = settings.base_url;
    st->config.api_key = settings.api_key;
    st->config.http_client = std::move(*hc);
    return st;
}

std::optional<Rule> rule_from_response(api::models::RuleResponse r) {
    auto log = logger();
    // An inactive rule is not enforced.
    if (!r.is_active) {
        log->debug("Skipping inactive rule \"{}\"", r.name);
        return std::nullopt;
    }
    Rule out;
    // out.port is set only when both the outer and the inner value are present.
    if (r.port && *r.port) {
        std::int32_t p = **r.port;
        // A value such as 70000 or -1 drops the whole rule instead of being clamped.
        if (p < 0 || p > 65535) {
            log->warn("Dropping rule \"{}\": port {} is outside 0-65535", r.name, p);
            return std::nullopt;
        }
        out.port = static_cast<std::uint16_t>(p);
    }
    if (r.script_timeout_ms && *r.script_timeout_ms < 0) {
        log->warn("Dropping rule \"{}\": script_timeout_ms {} is negative", r.name, *r.script_timeout_ms);
        return std::nullopt;
    }
    // Only network rules need a pattern that converts. The converted form is not stored here;
    // with_canonical_patterns stores it when the index is built.
    if (is_network_access_type(r.access_type) && !protocol::canonical_pattern(r.destination_pattern)) {
        log->warn("Dropping rule \"{}\": destination_pattern cannot be converted to A-label form", r.name);
        return std::nullopt;
    }
    out.name = std::move(r.name);
    out.destination_pattern = std::move(r.destination_pattern);
    out.access_type = std::move(r.access_type);
    out.protocol = std::move(r.protocol);
    out.action = iequals_ascii(r.action, "allow") ? Policy::Allow : Policy::Deny;
    // A missing rule type, or any value other than "script" in some ASCII case, gives Simple.
    out.rule_type = r.rule_type && iequals_ascii(*r.rule_type, "script") ? RuleType::Script : RuleType::Simple;
    out.priority = r.priority;
    if (r.script_code && *r.script_code) out.script_code = std::move(**r.script_code);
    // Negative values were rejected above, so the cast keeps the number. An absent value takes the
    // default.
    out.script_timeout_ms = r.script_timeout_ms ? static_cast<std::uint64_t>(*r.script_timeout_ms) : DEFAULT_SCRIPT_TIMEOUT_MS;
    return out;
}

asio::awaitable<Expected<std::vector<Rule>, ClientError>> KorvaneClient::fetch_rules() {
    // Without REST, the current snapshot is served. If there is no snapshot, the result is an
    // empty list rather than an error.
    if (local_only() || !rest_state_) {
        auto snap = rule_snapshot();
        if (!snap) co_return std::vector<Rule>{};
        if (local_only()) logger()->info("Using {} local rules", snap->rules.size());
        else logger()->info("Using {} rules from WebSocket handshake", snap->rules.size());
        co_return snap->rules;
    }
    auto r = co_await fetch_once(*this, *rest_state_);
    if (!r) {
        bool start_retry = false;
        {
            std::lock_guard lk(rest_state_->mu);
            // The flag is claimed under the lock before spawning. As a result, two concurrent
            // failures start only one retry task, and no retry starts once rules have been
            // fetched.
            if (!rest_state_->rules_fetched && !rest_state_->retry_running) {
                rest_state_->retry_running = true;
                start_retry = true;
            }
        }
        // The retry holds the client through shared_from_this, so it outlives this call. Its
        // completion is not observed.
        if (start_retry) asio::co_spawn(co_await asio::this_coro::executor, retry_fetch(shared_from_this()), asio::detached);
    }
    // The caller still receives the first failure while the retry runs in the background.
    co_return r;
}

asio::awaitable<Expected<api::models::AgentInfoResponse, ClientError>> KorvaneClient::get_agent_info() {
    auto log = logger();
    // Without REST state, the call fails with a synthetic status of 500.
    if (!rest_state_) co_return Unexpected(ClientError::backend(500, "No REST API configured"));
    log->info("Fetching agent info from backend");
    auto res = co_await api::api_routers_agent_api_get_agent_info(rest_state_->config);
    if (!res) {
        auto err = backend_error(res.error());
        log->error("Failed to fetch agent info: {} - {}", err.status(), err.detail());
        co_return Unexpected(std::move(err));
    }
    const auto& info = *res;
    // If a cache exists, the identity is applied in place and its rules are kept. Otherwise
    // fetch_once picks the identity up later.
    update_rule_cache([&](std::optional<RuleCache>& cache) {
        if (cache) {
            apply_identity(*cache, info);
        } else {
            // Held back until rules arrive: an identity without rules would
            // let the service's default policy decide everything.
            std::lock_guard lk(rest_state_->mu);
            RuleCache pending;
            apply_identity(pending, info);
            rest_state_->identity = std::move(pending);
        }
        log->info("Agent info: id={}, name={}, policy={}, track_requests={}", info.agent_id, info.agent_name,
                  info.default_policy, info.track_all_requests.value_or(false) ? "true" : "false");
    });
    co_return std::move(*res);
}

}  // namespace korvane
