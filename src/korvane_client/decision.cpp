/*
 * Decides whether a network destination or a DNS name may be reached by walking a rule cache in
 * decision order: the first network rule whose pattern (and, for access checks, port and protocol)
 * applies and that yields allow or deny wins, else the cache's default policy. Two walkers feed
 * the same decide template, a full scan over every rule and a walk over the positions an index
 * offers. Script rules get a context built once per decision, at the first script rule reached.
 * With Scripts::Defer the walk stops at the first applicable script rule and answers none. The DNS
 * redirect check follows the same shape with its own skip rule.
 */
#include "korvane_client/decision.hpp"

#include <chrono>

#include "util/log.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("korvane_client"); }

// Same length assumed by the callers.
inline bool eq_ascii_nocase(const char* a, const char* b, std::size_t n) {
    return iequals_ascii(std::string_view(a, n), std::string_view(b, n));
}

// A split at `i` must not fall inside a multi-byte UTF-8 character of `s`.
inline bool is_char_boundary(std::string_view s, std::size_t i) {
    // Positions 0 and at or past the end always count as boundaries; otherwise a byte of the form
    // 10xxxxxx is a UTF-8 continuation byte, and splitting before it would cut a character.
    // Example: in "é" (bytes C3 A9), index 1 is not a boundary.
    if (i == 0 || i >= s.size()) return true;
    return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

bool starts_with_nocase(std::string_view value, std::string_view prefix) {
    // The boundary test rejects a prefix whose byte match ends inside a multi-byte character of
    // value.
    return value.size() >= prefix.size() && is_char_boundary(value, prefix.size()) &&
           eq_ascii_nocase(value.data(), prefix.data(), prefix.size());
}

bool ends_with_nocase(std::string_view value, std::string_view suffix) {
    if (value.size() < suffix.size()) return false;
    // Position where the suffix would begin; for value "api.example.com" (15 bytes) and suffix
    // ".example.com" (12 bytes), at is 3.
    const std::size_t at = value.size() - suffix.size();
    return is_char_boundary(value, at) && eq_ascii_nocase(value.data() + at, suffix.data(), suffix.size());
}

bool protocol_applies(std::string_view rule_protocol, std::string_view request_protocol) {
    // Only the literal "any" acts as a wildcard; otherwise the comparison is exact and
    // case-sensitive, unlike the pattern match.
    return rule_protocol == "any" || rule_protocol == request_protocol;
}

enum class Check : std::uint8_t { Access, Dns };

void log_no_cache(Check check) {
    if (check == Check::Access)
        logger()->warn("No cached rules available, denying by default");
    else
        logger()->warn("No cached rules available, denying DNS by default");
}

// The first rule with an outcome among those `for_each_rule` offers (in
// decision order), else the default policy. `for_each_rule(try_rule)` calls
// try_rule on rules until it returns true; it may leave out rules whose
// pattern cannot match `value`, never others.
// None when `scripts` is false and the first rule with a say is a script rule.
template <class ForEachRule>
std::optional<AccessDecision> decide(const RuleCache& cache, ForEachRule&& for_each_rule, Check check,
                                     std::string_view value, std::optional<std::uint16_t> port,
                                     std::string_view protocol, bool scripts = true) {
    // The context is filled only once a script rule needs it; its timestamp
    // is the one read at the start of the decision.
    const std::uint64_t timestamp = unix_timestamp_now();
    std::optional<ScriptContext> ctx;
    std::optional<AccessDecision> decided;
    // Set when a deferred script rule is reached; that rule ends the walk, so decided stays empty
    // and none is returned.
    bool needs_script = false;

    for_each_rule([&](const Rule& rule) {
        // Rules of other access types never take part, whatever their pattern.
        if (!is_network_access_type(rule.access_type)) return false;
        if (!pattern_matches(value, rule.destination_pattern)) return false;
        if (check == Check::Access) {
            // DNS checks skip port and protocol. A port constraint is enforced only when both the
            // rule and the request carry one: rule port 443 with request port 80 skips the rule,
            // while a request without a port passes the port test.
            if (rule.port && port && *rule.port != *port) return false;
            if (!protocol_applies(rule.protocol, protocol)) return false;
        }
        // Ends the walk before running the script, so a thread that may block can decide again.
        if (rule.rule_type == RuleType::Script && !scripts) {
            needs_script = true;
            return true;
        }
        if (rule.rule_type == RuleType::Script && !ctx)
            ctx = make_script_context(cache, value, port, protocol, timestamp);
        // Simple rules never read the context, so one shared empty context serves them instead of
        // building one per call.
        static const ScriptContext no_context;
        RuleOutcome outcome = apply_rule(rule, ctx ? *ctx : no_context, value);
        switch (outcome.kind) {
        // A script that ignores, fails or has no code lets the walk go on to the next rule
        // offered.
        case RuleOutcome::Kind::NoMatch: return false;
        case RuleOutcome::Kind::Allow:
            decided = AccessDecision{true, std::move(outcome.rule_name), std::nullopt};
            return true;
        case RuleOutcome::Kind::Deny: {
            // The rule's own rejection message takes precedence; otherwise the cache-wide one,
            // which may itself be absent.
            auto msg = outcome.rejection_message ? std::move(outcome.rejection_message) : cache.rejection_message;
            decided = AccessDecision{false, std::move(outcome.rule_name), std::move(msg)};
            return true;
        }
        }
        return false;
    });
    if (needs_script) return std::nullopt;
    if (decided) return decided;

    if (check == Check::Access)
        logger()->debug("No rule matched for {}, using default policy: {}", value, fmt_policy(cache.default_policy));
    else
        logger()->debug("No rule matched DNS query for {}, using default policy: {}", value,
                        fmt_policy(cache.default_policy));
    // Default decisions name no rule; a default deny carries the cache-wide rejection message.
    if (cache.default_policy == Policy::Allow) return AccessDecision{true, std::nullopt, std::nullopt};
    return AccessDecision{false, std::nullopt, cache.rejection_message};
}

AccessDecision decide_scan(const RuleCache* cache, Check check, std::string_view value,
                           std::optional<std::uint16_t> port, std::string_view protocol) {
    if (cache == nullptr) {
        log_no_cache(check);
        // A value-initialised decision: not allowed, no rule, no message.
        return AccessDecision{};
    }
    auto all = [&](auto&& try_rule) {
        for (const Rule& rule : cache->rules)
            if (try_rule(rule)) return;
    };
    // scripts keeps its default of true here, so decide never takes the deferral path and always
    // returns a value.
    return *decide(*cache, all, check, value, port, protocol);
}

std::optional<AccessDecision> decide_indexed(const IndexedRules& rules, Check check, std::string_view value,
                                             std::optional<std::uint16_t> port, std::string_view protocol,
                                             bool scripts) {
    auto candidates = [&](auto&& try_rule) {
        // The index offers positions into cache.rules; each is mapped to its rule, and try_rule's
        // answer is handed back.
        rules.index.for_each_candidate(value, [&](std::size_t pos) { return try_rule(rules.cache.rules[pos]); });
    };
    return decide(rules.cache, candidates, check, value, port, protocol, scripts);
}


// The redirect check's walk. `for_each_rule(try_rule)` offers rules in
// cache order until try_rule returns true; it may leave out only rules whose
// pattern cannot match. None when `scripts` is false and a script rule would
// have to run.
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
        // A simple rule answers at once from its action alone, without apply_rule or its log line.
        if (rule.rule_type == RuleType::Simple) {
            denied = rule.action == Policy::Deny;
            return true;
        }
        if (!scripts) {
            needs_script = true;
            return true;
        }
        // Built like a DNS query context (port 53, protocol "dns"), at the first script rule
        // reached and reused for later ones.
        if (!ctx) ctx = make_script_context(cache, name, std::uint16_t{53}, "dns", unix_timestamp_now());
        auto outcome = apply_rule(rule, *ctx, name);
        // Ignore, error or missing code lets the walk continue to the next rule.
        if (outcome.kind == RuleOutcome::Kind::NoMatch) return false;
        denied = outcome.kind == RuleOutcome::Kind::Deny;
        return true;
    });
    if (needs_script) return std::nullopt;
    // With no deciding rule, the name is denied only when the default policy is Deny.
    return denied ? *denied : cache.default_policy == Policy::Deny;
}

}  // namespace

bool pattern_matches(std::string_view value, std::string_view pattern) {
    // A lone "*" matches any value, including an empty one.
    if (pattern == "*") return true;
    // Exact match ignoring ASCII case; it also lets a pattern with two stars match its own literal
    // text, e.g. "a*b*c" matches only "a*b*c".
    if (value.size() == pattern.size() && eq_ascii_nocase(value.data(), pattern.data(), value.size())) return true;
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return false;
    const std::string_view prefix = pattern.substr(0, star);
    const std::string_view suffix = pattern.substr(star + 1);
    // A second '*' makes the pattern match nothing beyond the literal equality above.
    if (suffix.find('*') != std::string_view::npos) return false;
    // Example: "*.example.com" becomes a pure suffix test; "api.*" below becomes a pure prefix
    // test.
    if (prefix.empty()) return ends_with_nocase(value, suffix);
    if (suffix.empty()) return starts_with_nocase(value, prefix);
    // The length test keeps prefix and suffix from overlapping: pattern "ab*ba" fails for value
    // "aba" (3 < 4) although both ends match.
    return value.size() >= prefix.size() + suffix.size() && starts_with_nocase(value, prefix) &&
           ends_with_nocase(value, suffix);
}

std::uint64_t unix_timestamp_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Clock readings before the epoch clamp to 0 instead of wrapping in the unsigned cast.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

ScriptContext make_script_context(const RuleCache& cache, std::string_view destination,
                                  std::optional<std::uint16_t> port, std::string_view protocol,
                                  std::uint64_t timestamp) {
    ScriptContext ctx;
    ctx.destination = std::string(destination);
    ctx.protocol = std::string(protocol);
    // Every context built here reports the access type "network".
    ctx.access_type = "network";
    ctx.agent_id = cache.agent_id;
    ctx.agent_name = cache.agent_name;
    ctx.agent_tags = cache.agent_tags;
    ctx.timestamp = timestamp;
    ctx.port = port;
    return ctx;
}

RuleOutcome apply_rule(const Rule& rule, const ScriptContext& ctx, std::string_view destination) {
    if (rule.rule_type == RuleType::Simple) {
        logger()->debug("Rule '{}' matched: {} -> {}", rule.name, destination, fmt_policy(rule.action));
        if (rule.action == Policy::Allow) return RuleOutcome::allow(rule.name);
        return RuleOutcome::deny(rule.name, rule.rejection_message);
    }
    // A script rule without code neither allows nor denies, so the walk moves on.
    if (!rule.script_code) {
        logger()->warn("Script rule '{}' has no script code, skipping", rule.name);
        return RuleOutcome::no_match();
    }
    // Blocks the calling thread until the script returns or its timeout in milliseconds runs out.
    ScriptVerdict verdict = evaluate_script(*rule.script_code, ctx, rule.script_timeout_ms);
    switch (verdict.kind) {
    case ScriptVerdict::Kind::Allow:
        logger()->debug("Script rule '{}' returned allow for {}", rule.name, destination);
        return RuleOutcome::allow(rule.name);
    case ScriptVerdict::Kind::Deny:
        logger()->debug("Script rule '{}' returned deny for {}", rule.name, destination);
        return RuleOutcome::deny(rule.name, rule.rejection_message);
    // Ignore and Error both yield no_match, so a failing script never decides by itself; only the
    // log level differs.
    case ScriptVerdict::Kind::Ignore:
        logger()->debug("Script rule '{}' returned ignore, continuing", rule.name);
        return RuleOutcome::no_match();
    case ScriptVerdict::Kind::Error:
        logger()->warn("Script rule '{}' error: {}, continuing", rule.name, verdict.error);
        return RuleOutcome::no_match();
    }
    return RuleOutcome::no_match();
}

AccessDecision decide_access(const RuleCache* cache, std::string_view destination,
                             std::optional<std::uint16_t> port, std::string_view protocol) {
    return decide_scan(cache, Check::Access, destination, port, protocol);
}

AccessDecision decide_dns_query(const RuleCache* cache, std::string_view domain) {
    // DNS queries use port 53 and protocol "dns"; Check::Dns skips the port and protocol tests,
    // but these values reach any script context.
    return decide_scan(cache, Check::Dns, domain, 53, "dns");
}

std::optional<AccessDecision> decide_access(const IndexedRules& rules, std::string_view destination,
                                            std::optional<std::uint16_t> port, std::string_view protocol,
                                            Scripts scripts) {
    // Run becomes scripts = true; with Defer, decide answers none at the first applicable script
    // rule.
    return decide_indexed(rules, Check::Access, destination, port, protocol, scripts == Scripts::Run);
}

std::optional<AccessDecision> decide_dns_query(const IndexedRules& rules, std::string_view domain, Scripts scripts) {
    return decide_indexed(rules, Check::Dns, domain, 53, "dns", scripts == Scripts::Run);
}

bool dns_redirect_denied(const RuleCache* cache, std::string_view name) {
    // Without a cache the name is not redirected.
    if (!cache) return false;
    // scripts defaults to true here, so redirect_denied always returns a value and the dereference
    // holds.
    return *redirect_denied(
        *cache,
        [&](auto&& try_rule) {
            for (const Rule& rule : cache->rules)
                if (try_rule(rule)) return;
        },
        name);
}

std::optional<bool> dns_redirect_denied(const IndexedRules& rules, std::string_view name, Scripts scripts) {
    auto candidates = [&](auto&& try_rule) {
        rules.index.for_each_candidate(name, [&](std::size_t pos) { return try_rule(rules.cache.rules[pos]); });
    };
    // Defer makes the check answer none at the first script rule whose pattern matches.
    return redirect_denied(rules.cache, candidates, name, scripts == Scripts::Run);
}

}  // namespace korvane
