/*
 * Builds the three client flavours and keeps the rule snapshot that access checks read. A
 * local-only client gets a fixed snapshot at construction; WebSocket and REST clients store their
 * settings and transport state. Snapshots are immutable IndexedRules held by shared_ptr. Readers
 * copy the pointer under snapshot_mu_, while writers serialise on writer_mu_, swap in a new
 * snapshot and call listeners only when the rule cache really changed. The check_* methods decide
 * against whatever snapshot is current, or none.
 */
#include "korvane_client/client.hpp"
#include <utility>

#include "korvane_client/rest_fetch.hpp"
#include "http_transport/service_url.hpp"
#include "korvane_client/ws_state.hpp"
#include "util/log.hpp"

namespace korvane {

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

KorvaneClient::KorvaneClient(Flavour flavour) : flavour_(flavour), rules_ready_(std::make_shared<WakeNotify>()) {}

KorvaneClient::~KorvaneClient() = default;

std::shared_ptr<KorvaneClient> KorvaneClient::new_local_only(const std::vector<LocalRule>& rules,
                                                             Policy default_policy,
                                                             std::optional<std::string> rejection_message) {
    std::shared_ptr<KorvaneClient> client(new KorvaneClient(Flavour::LocalOnly));
    RuleCache cache;
    // Inactive rules are dropped before sorting. The snapshot is set before the client is
    // returned, so a local-only client starts with rules in place.
    for (const LocalRule& r : rules)
        if (r.is_active) cache.rules.push_back(rule_from_local_rule(r));
    sort_rules(cache.rules);
    log::get("korvane_client")
        ->info("Initialized local-only mode with {} rules, default policy: {}", cache.rules.size(),
               fmt_policy(default_policy));
    cache.agent_id = "local";
    cache.agent_name = "local-agent";
    cache.agent_tags = {"local"};
    cache.rejection_message = std::move(rejection_message);
    cache.default_policy = default_policy;
    cache.track_all_requests = false;
    client->snapshot_ = std::make_shared<const IndexedRules>(std::move(cache));
    return client;
}

std::shared_ptr<KorvaneClient> KorvaneClient::new_websocket_client(std::string ws_url, std::string api_key,
                                                                   std::uint64_t access_request_timeout_secs,
                                                                   ClientOptions options) {
    std::shared_ptr<KorvaneClient> client(new KorvaneClient(Flavour::WebSocket));
    client->options_ = std::move(options);
    client->ws_url_ = std::move(ws_url);
    client->api_key_ = std::move(api_key);
    // chrono::seconds holds 64 signed bits; larger budgets are as good as forever.
    constexpr std::uint64_t max_secs = std::uint64_t{1} << 40;
    client->access_request_timeout_ =
        std::chrono::seconds(static_cast<std::int64_t>(std::min(access_request_timeout_secs, max_secs)));
    client->ws_state_ = std::make_shared<WebSocketState>();
    return client;
}

Result<std::shared_ptr<KorvaneClient>> KorvaneClient::new_rest_client(std::string_view url, std::string api_key,
                                                                      std::uint64_t timeout_secs,
                                                                      ClientOptions options) {
    // The URL and the API key are both checked before anything is built.
    if (auto ok = http_transport::check_service_url(url, http_transport::UrlKind::Http); !ok) return fail(ok.error());
    if (auto ok = http_transport::check_api_key(api_key); !ok) return fail(ok.error());
    std::shared_ptr<KorvaneClient> client(new KorvaneClient(Flavour::Rest));
    client->options_ = std::move(options);
    RestSettings s;
    s.base_url = trim_trailing_slashes(url);
    s.api_key = std::move(api_key);
    // Uses the same 2^40-second cap as the WebSocket timeout, so the signed cast cannot overflow;
    // 0 stays 0.
    constexpr std::uint64_t max_secs = std::uint64_t{1} << 40;
    s.timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_secs, max_secs)));
    s.connect_timeout = std::chrono::seconds(5);
    auto rest = make_rest_state(s, client->options_);
    // A failure while building the REST transport is wrapped with context and no client is
    // returned.
    if (!rest) return fail(Error(rest.error()).context("Failed to create HTTP client"));
    client->rest_state_ = std::move(*rest);
    client->api_config_ = std::move(s);
    return client;
}

// Only the pointer is copied under the lock. The caller then reads the immutable snapshot without
// the lock and keeps it alive for as long as it needs.
std::shared_ptr<const IndexedRules> KorvaneClient::indexed_snapshot() const {
    std::lock_guard lk(snapshot_mu_);
    return snapshot_;
}

std::shared_ptr<const RuleCache> KorvaneClient::rule_snapshot() const {
    auto snap = indexed_snapshot();
    if (!snap) return nullptr;
    // Uses the aliasing constructor: the result points at the cache inside the snapshot but shares
    // ownership of the whole IndexedRules, so it stays valid after later swaps.
    return std::shared_ptr<const RuleCache>(snap, &snap->cache);
}

std::optional<RuleCache> KorvaneClient::cached_rules_now() const {
    auto snap = rule_snapshot();
    if (!snap) return std::nullopt;
    // Copies the whole RuleCache, so the caller may change it freely.
    return *snap;
}

asio::awaitable<std::optional<RuleCache>> KorvaneClient::cached_rules() const { co_return cached_rules_now(); }

void KorvaneClient::store_rule_cache(RuleCache cache) {
    // The index is built before any lock is taken, so the locked section is only a compare and a
    // swap.
    auto next = std::make_shared<const IndexedRules>(std::move(cache));
    bool changed = false;
    {
        std::lock_guard wl(writer_mu_);
        std::lock_guard lk(snapshot_mu_);
        // Caches are compared by value, not by pointer, so storing equal rules again notifies no
        // one.
        changed = !snapshot_ || !(snapshot_->cache == next->cache);
        snapshot_.swap(next);
    }
    // `next` (the old snapshot) is released after the locks, outside them.
    if (changed) notify_rules_changed();
}

void KorvaneClient::update_rule_cache(const std::function<void(std::optional<RuleCache>&)>& edit) {
    std::shared_ptr<const IndexedRules> old;
    {
        // writer_mu_ is held through read, edit and swap, so two concurrent edits cannot both
        // start from the same snapshot and lose one. An edit that leaves work empty keeps the
        // current snapshot unchanged.
        std::lock_guard wl(writer_mu_);
        std::optional<RuleCache> work;
        if (auto cur = rule_snapshot()) work = *cur;
        edit(work);
        if (!work) return;
        auto next = std::make_shared<const IndexedRules>(std::move(*work));
        std::lock_guard lk(snapshot_mu_);
        old = std::exchange(snapshot_, std::move(next));
        // old lives outside the block, so the replaced snapshot is released after both locks drop.
        // An unchanged cache returns without notifying.
        if (old && old->cache == snapshot_->cache) return;
    }
    notify_rules_changed();
}

void KorvaneClient::add_rules_listener(std::weak_ptr<std::function<void()>> listener) {
    std::lock_guard lk(listeners_mu_);
    // Listeners whose owners are gone are pruned on every add.
    std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
    listeners_.push_back(std::move(listener));
}

void KorvaneClient::notify_rules_changed() {
    // Live listeners are gathered under listeners_mu_ and called after it is released. A listener
    // may therefore add another listener without deadlock. Listeners run on the thread that stored
    // the rules.
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lk(listeners_mu_);
        for (const auto& l : listeners_)
            if (auto p = l.lock()) live.push_back(std::move(p));
    }
    for (const auto& f : live) (*f)();
}

std::optional<AccessDecision> KorvaneClient::check_access(std::string_view destination,
                                                          std::optional<std::uint16_t> port,
                                                          std::string_view protocol, Scripts scripts) const {
    auto snap = indexed_snapshot();
    // With no snapshot yet, the decision is made against a null cache, and scripts are not passed.
    if (!snap) return decide_access(static_cast<const RuleCache*>(nullptr), destination, port, protocol);
    return decide_access(*snap, destination, port, protocol, scripts);
}

std::optional<AccessDecision> KorvaneClient::check_dns_query(std::string_view domain, Scripts scripts) const {
    auto snap = indexed_snapshot();
    if (!snap) return decide_dns_query(static_cast<const RuleCache*>(nullptr), domain);
    return decide_dns_query(*snap, domain, scripts);
}

std::optional<bool> KorvaneClient::check_dns_redirect(std::string_view name, Scripts scripts) const {
    auto snap = indexed_snapshot();
    // With no snapshot, the redirect is reported as not denied (false) rather than undecided.
    if (!snap) return false;
    return dns_redirect_denied(*snap, name, scripts);
}

}  // namespace korvane
