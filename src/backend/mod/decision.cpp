#include "backend/mod/decision.hpp"

#include "backend/mod/error.hpp"
#include "protocol/text.hpp"
#include "util/log.hpp"

namespace korvane::backend {

namespace {
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("backend");
    return l;
}
using protocol::Escaped;
}  // namespace

std::optional<std::string> format_reason_suffix(const std::optional<std::string>& reason) {
    if (!reason) return std::nullopt;
    return " reason: " + *reason;
}

std::string format_rule_debug(const std::optional<std::string>& rule) {
    if (!rule) return "None";
    return "Some(" + debug_quote(*rule) + ")";
}

namespace {

Decision fallback(const ConnectionInfo& info, Policy fallback_policy) {
    const bool allow = fallback_policy == Policy::Allow;
    logger()->warn("{} (fallback): {} port {} (no rules cached)", allow ? "ALLOW" : "DENY",
                   Escaped{info.destination()}, info.port);
    return Decision{allow, std::nullopt};
}

// The rules' answer, told; none for a deny that becomes an access request.
std::optional<Decision> conclude(const ConnectionInfo& info, DecisionClient& client, RuleDecision& d) {
    const std::string destination = info.destination();
    if (d.allowed) {
        logger()->debug("ALLOW: {} port {} protocol {} (rule: {})", Escaped{destination}, info.port, info.protocol,
                        format_rule_debug(d.rule_name));
        return Decision{true, std::nullopt};
    }
    if (!client.has_ws_url()) {
        logger()->info("DENY: {} port {} protocol {} (rule: {})", Escaped{destination}, info.port, info.protocol,
                       format_rule_debug(d.rule_name));
        return Decision{false, std::move(d.rejection_message)};
    }
    return std::nullopt;
}

bool is_named_query(const ConnectionInfo& info) { return info.protocol == "dns" && info.domain; }

}  // namespace

asio::awaitable<Decision> decide_connection(const ConnectionInfo& info, DecisionClient& client,
                                            Policy fallback_policy) {
    if (!co_await client.has_cached_rules()) co_return fallback(info, fallback_policy);

    RuleDecision d;
    if (is_named_query(info)) {
        logger()->debug("DNS query for domain: {}", Escaped{*info.domain});
        d = co_await client.check_dns_query(*info.domain);
    } else {
        std::string destination = info.destination();
        std::string protocol(info.protocol);
        d = co_await client.check_access(destination, info.port, protocol);
    }
    if (auto done = conclude(info, client, d)) co_return std::move(*done);
    co_return co_await request_approval(info, client, std::move(d));
}

DecisionStart decide_connection_now(const ConnectionInfo& info, DecisionClient& client, Policy fallback_policy) {
    DecisionStart start;
    const auto cached = client.has_cached_rules_now();
    if (!cached) return start;
    if (!*cached) {
        start.next = DecisionStart::Next::Done;
        start.decision = fallback(info, fallback_policy);
        return start;
    }
    std::optional<RuleDecision> d;
    if (is_named_query(info)) {
        d = client.check_dns_query_now(*info.domain);
        if (d) logger()->debug("DNS query for domain: {}", Escaped{*info.domain});
    } else {
        d = client.check_access_now(info.destination(), info.port, info.protocol);
    }
    if (!d) return start;
    if (auto done = conclude(info, client, *d)) {
        start.next = DecisionStart::Next::Done;
        start.decision = std::move(*done);
        return start;
    }
    start.next = DecisionStart::Next::Approval;
    start.denied = std::move(*d);
    return start;
}

asio::awaitable<Decision> request_approval(const ConnectionInfo& info, DecisionClient& client, RuleDecision denied) {
    const std::string destination = info.destination();
    const std::string protocol(info.protocol);
    const auto port = info.port;
    const auto& log = logger();
    log->info("DENY (requesting approval): {} port {} protocol {} (rule: {})", Escaped{destination}, port, protocol,
              format_rule_debug(denied.rule_name));
    auto answer = co_await client.request_access(destination, port, protocol);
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
    if (answer->reason) co_return Decision{false, std::move(answer->reason)};
    co_return Decision{false, std::move(denied.rejection_message)};
}

}  // namespace korvane::backend
