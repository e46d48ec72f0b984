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

asio::awaitable<Decision> decide_connection(const ConnectionInfo& info, DecisionClient& client,
                                            Policy fallback_policy) {
    const std::string destination = info.destination();
    const std::string protocol(info.protocol);
    const auto port = info.port;
    const auto& log = logger();

    if (!co_await client.has_cached_rules()) {
        const bool allow = fallback_policy == Policy::Allow;
        log->warn("{} (fallback): {} port {} (no rules cached)", allow ? "ALLOW" : "DENY", Escaped{destination},
                  port);
        co_return Decision{allow, std::nullopt};
    }

    RuleDecision d;
    if (info.protocol == "dns" && info.domain) {
        log->debug("DNS query for domain: {}", Escaped{*info.domain});
        d = co_await client.check_dns_query(*info.domain);
    } else {
        d = co_await client.check_access(destination, port, protocol);
    }

    if (d.allowed) {
        log->debug("ALLOW: {} port {} protocol {} (rule: {})", Escaped{destination}, port, protocol,
                   format_rule_debug(d.rule_name));
        co_return Decision{true, std::nullopt};
    }
    if (!client.has_ws_url()) {
        log->info("DENY: {} port {} protocol {} (rule: {})", Escaped{destination}, port, protocol,
                  format_rule_debug(d.rule_name));
        co_return Decision{false, std::move(d.rejection_message)};
    }

    log->info("DENY (requesting approval): {} port {} protocol {} (rule: {})", Escaped{destination}, port, protocol,
              format_rule_debug(d.rule_name));
    auto answer = co_await client.request_access(destination, port, protocol);
    if (!answer) {
        log->debug("DENY (access request failed: {}): {} port {} protocol {}", answer.error().text,
                   Escaped{destination}, port, protocol);
        co_return Decision{false, std::move(d.rejection_message)};
    }
    if (answer->approved) {
        log->info("ALLOW (approved via WS): {} port {} protocol {}", Escaped{destination}, port, protocol);
        co_return Decision{true, std::nullopt};
    }
    log->info("DENY (denied via WS): {} port {} protocol {}{}", Escaped{destination}, port, protocol,
              Escaped{format_reason_suffix(answer->reason).value_or("")});
    if (answer->reason) co_return Decision{false, std::move(answer->reason)};
    co_return Decision{false, std::move(d.rejection_message)};
}

}  // namespace korvane::backend
