/*
 * Brings up the central-service client for the configured agent mode and, in backend mode, tries
 * to get it its first rules. start_client takes one of three paths. Local mode builds the client
 * from the configured rules. WebSocket mode checks the URL and API key, spawns the session on the
 * current executor and waits through wait_for_first_rules. REST mode builds the client, then makes
 * one agent-info fetch and one rule fetch, logging their failures without failing.
 * fetch_rules_after_start is a second fetch made later, whose result is logged according to the
 * mode.
 */
#include "main/client_setup.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_transport/service_url.hpp"
#include "main/central_seam.hpp"
#include "util/log.hpp"

namespace korvane {

namespace {

// How long one wake-up wait lasts before the cache is looked at again.
constexpr std::chrono::milliseconds kRecheck{200};

}  // namespace

// Gives at least 10 s whatever the configuration says: 3 gives 10 s and 30 gives 30 s.
std::chrono::seconds first_rules_wait(std::uint64_t timeout_secs) {
    return std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 10));
}

// Alternates between looking at the snapshot and a bounded wait on the rules_ready notifier. Each
// wait lasts the time left or kRecheck, whichever is shorter; with 450 ms left it waits 200, 200,
// then 50 ms. It returns false only once the deadline has passed with still no snapshot.
boost::asio::awaitable<bool> wait_for_first_rules(KorvaneClient& client, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looks first, so a cache that is already there returns true at once, even with a zero
        // limit.
        if (client.rule_snapshot()) co_return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        // The notifier keeps nothing for late waiters: a store that lands
        // between the look above and the enlisting inside this wait is caught
        // by the next look, at most kRecheck later.
        co_await client.rules_ready().notified_within(std::min<std::chrono::steady_clock::duration>(deadline - now, kRecheck));
    }
}

boost::asio::awaitable<Result<std::shared_ptr<KorvaneClient>>> start_client(const Config& config,
                                                                            std::string_view interface_text) {
    auto log = log::root();
    // Local mode never reads config.korvane, and nothing is fetched here.
    if (config.agent.mode == AgentMode::Local) {
        log->info("Mode: local, Interface: {}, Default policy: {}", interface_text, fmt_policy(config.default_policy));
        co_return KorvaneClient::new_local_only(config.rules, config.default_policy, config.rejection_message);
    }

    // Backend mode dereferences config.korvane, so that section must be present whenever the mode
    // is not Local.
    const KorvaneConfig& k = *config.korvane;
    log->info("Mode: backend, URL: {}, WS: {}, Interface: {}", k.url, k.ws_url, interface_text);
    // A non-empty ws_url selects WebSocket; the REST path below is taken only when it is empty.
    if (!k.ws_url.empty()) {
        // The API key must not cross the network in the clear.
        if (auto ok = http_transport::check_service_url(k.ws_url, http_transport::UrlKind::WebSocket); !ok)
            co_return fail(ok.error());
        if (auto ok = http_transport::check_api_key(k.api_key); !ok) co_return fail(ok.error());
        auto client = KorvaneClient::new_websocket_client(k.ws_url, k.api_key, k.access_request_timeout_secs);
        // The session runs detached on this coroutine's executor, alongside the wait that follows.
        spawn_websocket_session(co_await boost::asio::this_coro::executor, client);
        auto wait = first_rules_wait(k.timeout_secs);
        // A timeout is not an error: the client is returned anyway and the fallback policy applies
        // until rules arrive.
        if (co_await wait_for_first_rules(*client, wait))
            log->info("WebSocket connected, rules received");
        else
            log->warn("Failed to get initial rules via WebSocket within {}s, using fallback policy", wait.count());
        co_return client;
    }

    auto built = KorvaneClient::new_rest_client(k.url, k.api_key, k.timeout_secs);
    // Only a failure to build the client aborts start-up; the two fetches below only log their
    // failures.
    if (!built) co_return fail(std::move(built).error());
    auto client = std::move(built).value();
    auto info = co_await start_get_agent_info(*client);
    if (info)
        log->info("Connected to backend: agent={}, policy={}, track_requests={}", info->agent_name,
                  info->default_policy, info->track_all_requests ? "true" : "false");
    else
        log->warn("Failed to fetch agent info: {}. Will retry on sync.", info.error().to_string());
    auto rules = co_await start_fetch_rules(*client);
    if (rules)
        log->info("Fetched {} rules from korvane backend", rules->size());
    else
        log->warn("Failed to fetch initial rules: {}. Will use fallback policy until sync.", rules.error().to_string());
    co_return client;
}

// In local mode a failed fetch is silent, and a successful one logs the count and each rule at
// debug level. In backend mode only a failure is logged.
boost::asio::awaitable<void> fetch_rules_after_start(const Config& config, KorvaneClient& client) {
    auto log = log::root();
    auto rules = co_await start_fetch_rules(client);
    if (config.agent.mode == AgentMode::Local) {
        if (!rules) co_return;
        log->info("Loaded {} local rules", rules->size());
        for (const Rule& r : *rules)
            log->debug("  Rule '{}': {} {} (priority {})", r.name, fmt_policy(r.action), r.destination_pattern,
                       r.priority);
        co_return;
    }
    if (!rules) log->warn("Failed to fetch rules: {}", rules.error().to_string());
}

}  // namespace korvane
