#pragma once
// KorvaneClient: the one object through which the agent reaches its rules.
// It owns the rule cache and, in backend mode, what is needed to talk to the
// central service. Built once, shared by std::shared_ptr, never rebuilt.
//
// The rule cache is an immutable snapshot replaced whole by its writers:
// readers take the current pointer under a short mutex and decide on it
// without holding anything, so nothing ever waits under a lock and a reader
// sees either the state before a write or after it, never a mix.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-client/src/models/agent_info_response.hpp"
#include "config/types.hpp"
#include "korvane_client/client_error.hpp"
#include "korvane_client/client_options.hpp"
#include "korvane_client/decision.hpp"
#include "korvane_client/notify.hpp"
#include "korvane_client/rule.hpp"
#include "korvane_client/rule_index.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace korvane {

namespace asio = boost::asio;

// What a waiting access request receives from the central service.
// g++ 12 takes the empty optional of the one the channel value-initialises
// and moves on close for maybe uninitialised (GCC PR 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct ServerDecision {
    bool approved = false;  // the service's status was exactly "approved"
    std::optional<std::string> reason;
    bool operator==(const ServerDecision&) const = default;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Settings of the REST flavour, from which the REST API client is built.
struct RestSettings {
    std::string base_url;  // `url` without its trailing '/' characters
    std::string api_key;
    std::chrono::seconds timeout{0};          // whole request
    std::chrono::seconds connect_timeout{5};  // connection establishment
};

// State of the live WebSocket session shared between the WebSocket task and
// request_access (sending half, waiting access requests, id map). Defined in
// korvane_client/ws_state.hpp; present only in the WebSocket flavour.
struct WebSocketState;

// The REST flavour's API client and fetch state (korvane_client/rest_fetch.hpp).
struct RestState;

// Removes every trailing '/' of a URL (all of them; an all-slash URL becomes empty).
std::string trim_trailing_slashes(std::string_view url);

class KorvaneClient : public std::enable_shared_from_this<KorvaneClient> {
public:
    enum class Flavour : std::uint8_t { LocalOnly, WebSocket, Rest };

    // Local mode: the cache holds the active configured rules from the start.
    static std::shared_ptr<KorvaneClient> new_local_only(const std::vector<LocalRule>& rules, Policy default_policy,
                                                         std::optional<std::string> rejection_message);
    // Backend mode with a WebSocket URL; the cache stays absent until the
    // session authenticates.
    static std::shared_ptr<KorvaneClient> new_websocket_client(std::string ws_url, std::string api_key,
                                                               std::uint64_t access_request_timeout_secs,
                                                               ClientOptions options = {});
    // Backend mode without a WebSocket URL; the REST fetches fill the cache.
    // Fails with "Failed to create HTTP client" when the HTTP client cannot be
    // built, and for a plain http URL to a host that is not loopback or an API
    // key with CR or LF.
    static Result<std::shared_ptr<KorvaneClient>> new_rest_client(std::string_view url, std::string api_key,
                                                                  std::uint64_t timeout_secs,
                                                                  ClientOptions options = {});

    ~KorvaneClient();
    KorvaneClient(const KorvaneClient&) = delete;
    KorvaneClient& operator=(const KorvaneClient&) = delete;

    // Plain fields, fixed at construction; read without locks from any thread.
    Flavour flavour() const { return flavour_; }
    bool local_only() const { return flavour_ == Flavour::LocalOnly; }
    const std::optional<RestSettings>& api_config() const { return api_config_; }
    const std::optional<std::string>& ws_url() const { return ws_url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }
    // How long an access request waits for the service (WebSocket flavour;
    // 30 seconds, unused, in the other flavours).
    std::chrono::seconds access_request_timeout() const { return access_request_timeout_; }
    // The WebSocket session's shared state (null outside the WebSocket flavour).
    const std::shared_ptr<WebSocketState>& ws_state() const { return ws_state_; }
    // The REST API client and fetch state (null outside the REST flavour).
    const std::shared_ptr<RestState>& rest_state() const { return rest_state_; }
    // Transport timing and TLS trust anchors.
    const ClientOptions& options() const { return options_; }
    // Woken by the WebSocket session once it stored the rules of a
    // successful authentication.
    WakeNotify& rules_ready() const { return *rules_ready_; }

    // --- rule cache -------------------------------------------------------
    // The current snapshot (null while no rules have arrived). Cheap; never
    // waits for a writer.
    std::shared_ptr<const RuleCache> rule_snapshot() const;
    // The same snapshot with the index its writer built over its rules.
    std::shared_ptr<const IndexedRules> indexed_snapshot() const;
    // A complete copy of the cache, or absent.
    asio::awaitable<std::optional<RuleCache>> cached_rules() const;
    std::optional<RuleCache> cached_rules_now() const;

    // Writers (WebSocket session, REST fetches). Rules must already be in
    // decision order (sort_rules). Writers are serialised with each other;
    // readers keep deciding on the snapshot they hold. The rule index is
    // built here, by the writer, never on a decision's path.
    void store_rule_cache(RuleCache cache);
    // Replaces the cache by what `edit` makes of a copy of the current one
    // (absent when none); leaving it absent stores nothing.
    void update_rule_cache(const std::function<void(std::optional<RuleCache>&)>& edit);

    // Calls each listener, while it lives, after every change of the rules
    // and every approved access request (verdicts decided before are stale).
    void add_rules_listener(std::weak_ptr<std::function<void()>> listener);
    void notify_rules_changed();

    // --- decisions --------------------------------------------------------
    // Decide one network destination / one DNS name, or run the DNS
    // redirect check on one name, over the current snapshot. They never fail
    // and answer at once; with Scripts::Run a script rule blocks the running
    // thread for up to its time budget, with Scripts::Defer they answer none
    // where one would run. Without a snapshot a decision denies and the
    // redirect check lets the name pass.
    std::optional<AccessDecision> check_access(std::string_view destination, std::optional<std::uint16_t> port,
                                               std::string_view protocol, Scripts scripts) const;
    std::optional<AccessDecision> check_dns_query(std::string_view domain, Scripts scripts) const;
    std::optional<bool> check_dns_redirect(std::string_view name, Scripts scripts) const;

    // --- central service --------------------------------------------------
    // Sends one access request for a denied destination and waits up to
    // access_request_timeout() for the service's decision.
    asio::awaitable<Expected<ServerDecision, ClientError>> request_access(std::string destination,
                                                                          std::optional<std::uint16_t> port,
                                                                          std::string protocol);
    // The rule source: the REST flavour fetches, stores and returns the rules
    // (a failure starts a background retry); the others return the cached rules.
    asio::awaitable<Expected<std::vector<Rule>, ClientError>> fetch_rules();
    // REST flavour: fetches the agent's identity and default policy.
    asio::awaitable<Expected<api::models::AgentInfoResponse, ClientError>> get_agent_info();

private:
    explicit KorvaneClient(Flavour flavour);

    const Flavour flavour_;
    std::optional<RestSettings> api_config_;
    std::optional<std::string> ws_url_;
    std::optional<std::string> api_key_;
    std::chrono::seconds access_request_timeout_{30};
    std::shared_ptr<WebSocketState> ws_state_;
    std::shared_ptr<RestState> rest_state_;
    ClientOptions options_;
    std::shared_ptr<WakeNotify> rules_ready_;

    mutable std::mutex snapshot_mu_;  // guards only the pointer swap/copy
    std::shared_ptr<const IndexedRules> snapshot_;
    std::mutex writer_mu_;  // serialises read-modify-write of the cache
    std::mutex listeners_mu_;
    std::vector<std::weak_ptr<std::function<void()>>> listeners_;
};

}  // namespace korvane
