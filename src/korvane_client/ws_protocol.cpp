/*
 * Turns the agent's outgoing messages into compact JSON text and reads incoming JSON into plain
 * structures without throwing on a wrongly typed member. Every reader goes through member and
 * text_member, so a missing key, a non-object and a wrong type all read as absent. rule_from_json
 * drops any rule it cannot enforce as given. read_rules gathers the rules that remain in
 * sort_rules order, and read_auth_ok builds a whole rule cache from that reader plus the
 * agent_info member.
 */
#include "korvane_client/ws_protocol.hpp"

#include <limits>

#include "protocol/host_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvane::wsproto {

using nlohmann::json;

namespace {

// Compact, keys sorted (nlohmann's default object is key-ordered), invalid
// UTF-8 replaced rather than refused.
std::string write(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns a pointer into obj, valid only while obj lives unchanged; nullptr for a non-object or a
// missing key.
const json* member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Serializes the name as a JSON string, so the log shows it quoted, with control characters
// escaped.
std::string rule_label(const std::string& name) { return json(name).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Keys are listed in byte order, so the text reads {"api_key":...,"type":"auth"}.
std::string encode_auth(std::string_view api_key) { return write(json{{"api_key", api_key}, {"type", "auth"}}); }

std::string encode_ping() { return R"({"type":"ping"})"; }

std::string encode_access_request(std::string_view destination, std::optional<std::uint16_t> port,
                                  std::string_view protocol, std::string_view req_id) {
    // A missing port is written as JSON null rather than left out, so the key is present in every
    // request.
    json j = {{"access_type", "network"},
              {"context", ACCESS_REQUEST_CONTEXT},
              {"destination", destination},
              {"port", port ? json(*port) : json(nullptr)},
              {"protocol", protocol},
              {"req_id", req_id},
              {"type", "access_request"}};
    return write(j);
}

std::optional<std::string> text_member(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string message_type(const json& msg) { return text_member(msg, "type").value_or(""); }

// Checks run in order and the first failure wins: required strings, is_active, port, priority,
// time-out, then the pattern. The inactive skip logs at debug level, the others as warnings.
std::optional<Rule> rule_from_json(const json& v) {
    auto name = text_member(v, "name");
    if (!name) return std::nullopt;
    auto action = text_member(v, "action");
    if (!action) return std::nullopt;
    auto pattern = text_member(v, "destination_pattern");
    if (!pattern) return std::nullopt;

    auto log = log::get("korvane_client");
    // An inactive rule is not enforced.
    if (const json* active = member(v, "is_active"); active && active->is_boolean() && !active->get<bool>()) {
        log->debug("Skipping inactive rule {}", rule_label(*name));
        return std::nullopt;
    }

    Rule r;
    r.name = *name;
    // Only allow, compared case-insensitively in ASCII, gives Allow; any other word denies.
    r.action = iequals_ascii(*action, "allow") ? Policy::Allow : Policy::Deny;
    r.destination_pattern = *pattern;
    // A missing or non-string access_type or protocol falls back to network or any.
    r.access_type = text_member(v, "access_type").value_or("network");
    r.protocol = text_member(v, "protocol").value_or("any");

    // Integers that do not fit their field drop the rule instead of wrapping
    // into another port or priority.
    if (const json* p = member(v, "port"); p && p->is_number_integer()) {
        // Unsigned and signed integers are range-checked apart: 443 passes, 70000 and -1 drop the
        // rule. A string or float port is not read at all.
        bool ok = p->is_number_unsigned() ? p->get<std::uint64_t>() <= 65535
                                          : p->get<std::int64_t>() >= 0 && p->get<std::int64_t>() <= 65535;
        if (!ok) {
            log->warn("Dropping rule {}: port {} is outside 0-65535", rule_label(*name), p->dump());
            return std::nullopt;
        }
        // The range check above makes this signed read and narrowing exact.
        r.port = static_cast<std::uint16_t>(p->get<std::int64_t>());
    }
    if (const json* p = member(v, "priority"); p && p->is_number_integer()) {
        // Accepts exactly the int32 range: 2147483647 passes, 2147483648 drops the rule.
        bool ok = p->is_number_unsigned()
                      ? p->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                      : p->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                            p->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (!ok) {
            log->warn("Dropping rule {}: priority {} is outside the 32-bit range", rule_label(*name), p->dump());
            return std::nullopt;
        }
        r.priority = static_cast<std::int32_t>(p->get<std::int64_t>());
    }
    auto rule_type = text_member(v, "rule_type");
    // Only a case-insensitive script gives Script; any other value, or none, is Simple.
    r.rule_type = rule_type && iequals_ascii(*rule_type, "script") ? RuleType::Script : RuleType::Simple;
    r.script_code = text_member(v, "script_code");
    r.script_timeout_ms = DEFAULT_SCRIPT_TIMEOUT_MS;
    if (const json* t = member(v, "script_timeout_ms"); t && t->is_number()) {
        // Floats and signed integers are tested for a sign, unsigned values need no test: -0.5 or
        // -1 drops the rule.
        bool negative = t->is_number_float() ? t->get<double>() < 0 : (!t->is_number_unsigned() && t->get<std::int64_t>() < 0);
        if (negative) {
            log->warn("Dropping rule {}: script_timeout_ms {} is negative", rule_label(*name), t->dump());
            return std::nullopt;
        }
        // Only integers replace the default; a non-negative float such as 1500.5 passes the sign
        // test yet keeps DEFAULT_SCRIPT_TIMEOUT_MS.
        if (t->is_number_unsigned() || t->is_number_integer()) r.script_timeout_ms = t->get<std::uint64_t>();
    }
    r.rejection_message = text_member(v, "rejection_message");
    // The A-label check applies only to network-type rules; other types keep their pattern
    // unchecked.
    if (is_network_access_type(r.access_type) && !protocol::canonical_pattern(r.destination_pattern)) {
        log->warn("Dropping rule {}: destination_pattern cannot be converted to A-label form", rule_label(*name));
        return std::nullopt;
    }
    return r;
}

std::vector<Rule> read_rules(const json& rules) {
    std::vector<Rule> out;
    // A non-array gives no rules; a bad element is skipped alone, not the whole list.
    if (!rules.is_array()) return out;
    for (const auto& e : rules)
        if (auto r = rule_from_json(e)) out.push_back(std::move(*r));
    sort_rules(out);
    return out;
}

RuleCache read_auth_ok(const json& msg) {
    RuleCache c;
    const json* rules = member(msg, "rules");
    c.rules = rules ? read_rules(*rules) : std::vector<Rule>{};
    const json* info_ptr = member(msg, "agent_info");
    // A missing agent_info becomes null, which every text_member read below treats as absent.
    const json info = info_ptr ? *info_ptr : json(nullptr);
    c.agent_id = text_member(info, "agent_id").value_or("");
    c.agent_name = text_member(info, "agent_name").value_or("");
    if (const json* tags = member(info, "agent_tags"); tags && tags->is_array()) {
        bool all_strings = true;
        // Tags are all or nothing: one non-string element leaves agent_tags empty.
        for (const auto& t : *tags) all_strings = all_strings && t.is_string();
        if (all_strings)
            for (const auto& t : *tags) c.agent_tags.push_back(t.get<std::string>());
    }
    auto policy = text_member(info, "default_policy");
    c.default_policy = policy && iequals_ascii(*policy, "allow") ? Policy::Allow : Policy::Deny;
    const json* track = member(info, "track_all_requests");
    // True only for a JSON true; the string "true" counts as false.
    c.track_all_requests = track && track->is_boolean() && track->get<bool>();
    c.rejection_message = text_member(info, "rejection_message");
    return c;
}

AccessAnswer read_access_answer(const json& msg) {
    AccessAnswer a;
    // Missing ids become empty strings, which deliver_decision reads as not given.
    a.req_id = text_member(msg, "req_id").value_or("");
    a.status = text_member(msg, "status").value_or("");
    a.access_request_id = text_member(msg, "access_request_id").value_or("");
    a.reason = text_member(msg, "reason");
    return a;
}

ServerErrorReport read_server_error(const json& msg) {
    return {text_member(msg, "message").value_or("unknown"), text_member(msg, "code").value_or("unknown")};
}

}  // namespace korvane::wsproto
