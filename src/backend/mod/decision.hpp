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
// client. The production implementation wraps the shared client; tests fake it.
class DecisionClient {
public:
    virtual ~DecisionClient() = default;

    // Whether any rules are cached yet (a copy of the cache is not needed).
    virtual asio::awaitable<bool> has_cached_rules() = 0;
    virtual asio::awaitable<RuleDecision> check_access(std::string destination, std::optional<std::uint16_t> port,
                                                       std::string protocol) = 0;
    virtual asio::awaitable<RuleDecision> check_dns_query(std::string domain) = 0;
    // True when built for backend mode with a WebSocket URL: every deny then
    // becomes an access request.
    virtual bool has_ws_url() const = 0;
    virtual asio::awaitable<Expected<ServiceDecision, AccessRequestError>> request_access(
        std::string destination, std::optional<std::uint16_t> port, std::string protocol) = 0;
    // The nfqueue DNS redirect check: true when the rules deny this name.
    virtual asio::awaitable<bool> check_dns_redirect(std::string name) = 0;

    // The same checks without waiting, for the queue thread: none when the
    // answer may wait (a script rule would run) or cannot be had at once.
    // A client that offers none has every decision made off that thread.
    virtual std::optional<bool> has_cached_rules_now() { return std::nullopt; }
    virtual std::optional<RuleDecision> check_access_now(std::string_view destination,
                                                         std::optional<std::uint16_t> port,
                                                         std::string_view protocol) {
        (void)destination, (void)port, (void)protocol;
        return std::nullopt;
    }
    virtual std::optional<RuleDecision> check_dns_query_now(std::string_view domain) {
        (void)domain;
        return std::nullopt;
    }
    virtual std::optional<bool> check_dns_redirect_now(std::string_view name) {
        (void)name;
        return std::nullopt;
    }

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

// Never fails: every failure inside ends as a deny.
asio::awaitable<Decision> decide_connection(const ConnectionInfo& info, DecisionClient& client,
                                            Policy fallback_policy);

// decide_connection as far as it goes without waiting: the decision, or
// what is left for a task that may wait.
struct DecisionStart {
    enum class Next : std::uint8_t {
        Done,      // `decision` holds the result
        Approval,  // `denied` is a deny that becomes an access request (request_approval)
        Rules,     // the rules may wait (a script): the whole decide_connection
    };
    Next next = Next::Rules;
    Decision decision;
    RuleDecision denied;
};
DecisionStart decide_connection_now(const ConnectionInfo& info, DecisionClient& client, Policy fallback_policy);

// The access request of a deny in backend mode with a WebSocket and its outcome.
asio::awaitable<Decision> request_approval(const ConnectionInfo& info, DecisionClient& client, RuleDecision denied);

}  // namespace korvane::backend
