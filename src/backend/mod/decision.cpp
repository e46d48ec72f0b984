/*
 * Decides whether a connection may proceed, one name at a time, where name 0 is the connection's
 * own destination and later names come from more_names. decide_connection does the part that needs
 * no waiting and returns a DecisionStep: done, rerun with scripts from a given name, or waiting on
 * an access request for a denied name. finish_decision loops on that step, rerunning with
 * Scripts::Run and awaiting request_approval for each deny in WebSocket mode; an approved name
 * moves it on to the next. The first deny across the names decides, and a connection whose names
 * are all allowed is allowed.
 */
#include "backend/mod/decision.hpp"

#include "backend/mod/error.hpp"
#include "protocol/text.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {
// Built on the first call and shared by every later one; initialising a function-local static is
// thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend");
    return l;
}
using protocol::Escaped;
}  // namespace

std::optional<std::string> format_reason_suffix(const std::optional<std::string>& reason) {
    if (!reason) return std::nullopt;
    // Example: reason "busy" gives " reason: busy", and the leading space lets it be appended
    // straight onto a log line.
    return " reason: " + *reason;
}

std::string format_rule_debug(const std::optional<std::string>& rule) {
    if (!rule) return "None";
    // Example: rule web gives Some("web"), with the quoting and escaping done by debug_quote.
    return "Some(" + debug_quote(*rule) + ")";
}

namespace {

using Next = DecisionStep::Next;

// Used only while no rules are cached: the Allow policy gives an allow and any other policy a
// deny, neither with a message, and both are logged at warn.
Decision fallback(std::string_view destination, const ConnectionInfo& info, Policy fallback_policy) {
    const bool allow = fallback_policy == Policy::Allow;
    logger()->warn("{} (fallback): {} port {} (no rules cached)", allow ? "ALLOW" : "DENY", Escaped{destination},
                   info.port);
    return Decision{allow, std::nullopt};
}

// The rules' answer, told; none for a deny that becomes an access request.
std::optional<Decision> conclude(std::string_view destination, const ConnectionInfo& info, DecisionClient& client,
                                 RuleDecision& d) {
    if (d.allowed) {
        logger()->debug("ALLOW: {} port {} protocol {} (rule: {})", Escaped{destination}, info.port, info.protocol,
                        format_rule_debug(d.rule_name));
        return Decision{true, std::nullopt};
    }
    // Without a WebSocket URL a deny is final and carries the rule's rejection message, which is
    // why d is taken by non-const reference. With a URL the result is none, so the caller turns
    // the deny into an access request.
    if (!client.has_ws_url()) {
        logger()->info("DENY: {} port {} protocol {} (rule: {})", Escaped{destination}, info.port, info.protocol,
                       format_rule_debug(d.rule_name));
        return Decision{false, std::move(d.rejection_message)};
    }
    return std::nullopt;
}

// A DNS query counts as named only when its domain is set; everything else goes through
// check_access with its port and protocol.
bool is_named_query(const ConnectionInfo& info) { return info.protocol == "dns" && info.domain; }

// The primary destination plus each extra name, so this is never zero.
std::size_t name_count(const ConnectionInfo& info) { return 1 + info.more_names.size(); }

// What name `i` of a connection is decided as: the name, else the address's text.
std::string destination_of(const ConnectionInfo& info, std::size_t i) {
    // For three names: 0 gives info.destination(), 1 gives more_names[0] and 2 gives
    // more_names[1]. Callers keep i below name_count.
    return i == 0 ? info.destination() : info.more_names[i - 1];
}

// The access request of a deny in backend mode with a WebSocket and its outcome.
asio::awaitable<Decision> request_approval(std::string destination, const ConnectionInfo& info,
                                           DecisionClient& client, RuleDecision denied) {
    // request_access takes the protocol as an owned string, and the port and protocol are also
    // kept in the coroutine frame for the log lines after the await.
    const std::string protocol(info.protocol);
    const auto port = info.port;
    const auto& log = logger();
    log->info("DENY (requesting approval): {} port {} protocol {} (rule: {})", Escaped{destination}, port, protocol,
              format_rule_debug(denied.rule_name));
    auto answer = co_await client.request_access(destination, port, protocol);
    // A failed request, such as a lost connection or a timeout, denies with the rule's own
    // rejection message and is logged only at debug.
    if (!answer) {
        log->debug("DENY (access request failed: {}): {} port {} protocol {}", answer.error().text,
                   Escaped{destination}, port, protocol);
        co_return Decision{false, std::move(denied.rejection_message)};
    }
    if (answer->approved) {
        log->info("ALLOW (approved via WS): {} port {} protocol {}", Escaped{destination}, port, protocol);
        co_return Decision{true, std::nullopt};
    }
    log->info("DENY (denied via WS): {} port {} protocol {}{}", Escaped{destination}, port, protocol,
              Escaped{format_reason_suffix(answer->reason).value_or("")});
    // A reason from the service replaces the rule's rejection message; without one the rule's
    // message stands.
    if (answer->reason) co_return Decision{false, std::move(answer->reason)};
    co_return Decision{false, std::move(denied.rejection_message)};
}

}  // namespace

DecisionStep decide_connection(const ConnectionInfo& info, DecisionClient& client, Policy fallback_policy,
                               Scripts scripts, std::size_t from) {
    // Read once, so every name of the connection is judged under the same cache state.
    const bool cached = client.has_cached_rules();
    const bool named = is_named_query(info);
    for (std::size_t i = from; i < name_count(info); ++i) {
        const std::string destination = destination_of(info, i);
        DecisionStep step;
        step.name = i;
        // With no cache each name is judged by the fallback policy: an allowed name goes on to the
        // next, and the first deny ends the step as Done.
        if (!cached) {
            step.next = Next::Done;
            step.decision = fallback(destination, info, fallback_policy);
            if (!step.decision.allowed) return step;
            continue;
        }
        auto d = named ? client.check_dns_query(destination, scripts)
                       : client.check_access(destination, info.port, info.protocol, scripts);
        // An empty answer means a script rule would run under Scripts::Defer. The step is returned
        // as built, Next::Scripts at name i, so finish_decision reruns from this name.
        if (!d) return step;
        if (named) logger()->debug("DNS query for domain: {}", Escaped{destination});
        auto done = conclude(destination, info, client, *d);
        // A deny in WebSocket mode hands the rule decision over for an access request at name i.
        if (!done) {
            step.next = Next::Approval;
            step.denied = std::move(*d);
            return step;
        }
        // Only a deny stops the loop; an allowed name falls through to the next one.
        if (!done->allowed) {
            step.next = Next::Done;
            step.decision = std::move(*done);
            return step;
        }
    }
    // Reached when every name from `from` on was allowed, or when `from` is already past the last
    // name.
    return DecisionStep{Next::Done, Decision{true, std::nullopt}, {}, 0};
}

asio::awaitable<Decision> finish_decision(const ConnectionInfo& info, DecisionClient& client,
                                          Policy fallback_policy, DecisionStep step) {
    for (;;) {
        // The step is decided again from its name with scripts allowed to run, which can end in
        // Done or Approval.
        if (step.next == Next::Scripts) step = decide_connection(info, client, fallback_policy, Scripts::Run, step.name);
        // A client that cannot answer even where scripts may run denies.
        if (step.next == Next::Scripts) co_return Decision{false, std::nullopt};
        if (step.next == Next::Done) co_return std::move(step.decision);
        Decision d = co_await request_approval(destination_of(info, step.name), info, client, std::move(step.denied));
        // A deny ends the decision, and so does an approval of the last name. Example: with three
        // names and name 0 approved, the loop decides again from name 1.
        if (!d.allowed || step.name + 1 == name_count(info)) co_return d;
        // Next::Scripts makes the top of the loop call decide_connection with Scripts::Run from
        // the following name.
        step = DecisionStep{Next::Scripts, {}, {}, step.name + 1};
    }
}

}  // namespace korvane::backend
