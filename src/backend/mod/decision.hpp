#pragma once
// The per-connection decision: fallback policy while no rules are cached,
// the DNS check for named queries, the rule check for everything else, and
// in backend mode with a WebSocket an access request for every deny.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/types.hpp"
#include "korvane_client/decision.hpp"
#include "protocol/classify.hpp"
#include "util/expected.hpp"

namespace korvane::backend {

namespace asio = boost::asio;
using protocol::ConnectionInfo;

// What a rule check decided.
struct RuleDecision {
    std::optional<std::string> rule_name;          // the deciding rule; none for the default policy
    std::optional<std::string> rejection_message;  // only on a deny
    bool allowed = false;
};

// The central service's answer to an access request.
struct ServiceDecision {
    bool approved = false;
    std::optional<std::string> reason;
};

// A failed access request, with the client's error text ("Connection lost",
// "Access request timed out", "WebSocket error: ...").
struct AccessRequestError {
    std::string text;
};

// What the network backends need of the rule engine and the central-service
// client. The rule checks answer at once (with Scripts::Defer none where a
// script rule would run); only the access request waits. The production
// implementation wraps the shared client; tests fake it.
class DecisionClient {
public:
    virtual ~DecisionClient() = default;

    // Whether any rules are cached yet (a copy of the cache is not needed).
    virtual bool has_cached_rules() = 0;
    virtual std::optional<RuleDecision> check_access(std::string_view destination, std::optional<std::uint16_t> port,
                                                     std::string_view protocol, Scripts scripts) = 0;
    virtual std::optional<RuleDecision> check_dns_query(std::string_view domain, Scripts scripts) = 0;
    // The nfqueue DNS redirect check: true when the rules deny this name.
    virtual std::optional<bool> check_dns_redirect(std::string_view name, Scripts scripts) = 0;
    // True when built for backend mode with a WebSocket URL: every deny then
    // becomes an access request.
    virtual bool has_ws_url() const = 0;
    virtual asio::awaitable<Expected<ServiceDecision, AccessRequestError>> request_access(
        std::string destination, std::optional<std::uint16_t> port, std::string protocol) = 0;

    // Calls `listener`, while it lives, whenever the network rules change
    // or an access request is approved.
    virtual void watch_rule_changes(std::weak_ptr<std::function<void()>> listener) { (void)listener; }
};

struct Decision {
    bool allowed = false;
    std::optional<std::string> rejection_message;
};

inline constexpr std::string_view ACCESS_REQUEST_CONTEXT = "Blocked by agent rule evaluation";

// " reason: {reason}" when a reason is given.
std::optional<std::string> format_reason_suffix(const std::optional<std::string>& reason);

// Debug form of the deciding rule: None, or Some("name") with the name escaped.
std::string format_rule_debug(const std::optional<std::string>& rule);

// How far a connection's decision went: done, or what it waits for. A
// connection of several names (the questions of a DNS message) is decided
// name by name, the first deny deciding; `name` tells where it stopped.
struct DecisionStep {
    enum class Next : std::uint8_t {
        Done,      // `decision` holds the result
        Scripts,   // a script rule has a say: decide again from `name` with Scripts::Run
        Approval,  // name `name` got `denied`, which becomes an access request
    };
    Next next = Next::Scripts;  // as built: nothing decided yet
    Decision decision;
    RuleDecision denied;
    std::size_t name = 0;
};

// The decision without waiting, from name `from` on: the fallback policy
// while no rules are cached, the DNS check for named queries, the rule check
// for everything else. With Scripts::Defer a script rule's say is left for a
// thread that may block; a deny in backend mode with a WebSocket is left
// for its access request.
DecisionStep decide_connection(const ConnectionInfo& info, DecisionClient& client, Policy fallback_policy,
                               Scripts scripts, std::size_t from = 0);

// Carries a step to its decision where waiting is fine (the runtime's pool):
// script rules run there, and each access request is made and awaited, an
// approved name going on to the next. Never fails: every failure inside
// ends as a deny.
asio::awaitable<Decision> finish_decision(const ConnectionInfo& info, DecisionClient& client,
                                          Policy fallback_policy, DecisionStep step);

}  // namespace korvane::backend
