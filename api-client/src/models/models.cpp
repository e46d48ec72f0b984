/*
 * Reads the three REST models. read_rule_list checks that the root is an array and reads each
 * element with read_rule_response at pointer "/i", and read_agent_info reads the root object. Both
 * walk the members in document order and stop at the first member of the wrong type, reporting it
 * at that member's end position. They then report the first missing required field at the object's
 * end position. read_error_response works on a plain Json without positions and returns none
 * instead of failing.
 */
#include <fmt/format.h>

#include "api-client/src/models/agent_info_response.hpp"
#include "api-client/src/models/error_response.hpp"
#include "api-client/src/models/rule_response.hpp"

namespace korvane::api::models {

namespace {

// Reads one struct: members in document order, unknown ones skipped, type
// errors reported at the member, then the required members checked in the
// order the model lists them.
class StructReader {
public:
    // Holds references to doc and v, so both must outlive the reader; pointer is v's JSON pointer
    // and is used for every position lookup.
    StructReader(const JsonDoc& doc, const Json& v, std::string pointer, const char* expecting)
        : doc_(doc), v_(v), ptr_(std::move(pointer)), expecting_(expecting) {}

    // A non-object is reported at its own position, e.g. "invalid type: sequence, expected struct
    // RuleResponse".
    std::optional<JsonError> check_object() const {
        if (v_.is_object()) return std::nullopt;
        return doc_.error_at(ptr_, fmt::format("invalid type: {}, expected {}", describe_unexpected(v_), expecting_));
    }
    // Uses the same escaping as the parser so the result matches a key of doc.ends; key "a/b"
    // under "/0" gives "/0/a~1b".
    std::string member_pointer(const std::string& key) const {
        std::string out = ptr_ + "/";
        for (char c : key) {
            if (c == '~') out += "~0";
            else if (c == '/') out += "~1";
            else out += c;
        }
        return out;
    }
    JsonError member_error(const std::string& key, std::string msg) const {
        return doc_.error_at(member_pointer(key), std::move(msg));
    }
    // A missing field has no position of its own, so it is reported at the end of the object.
    JsonError missing(const char* key) const { return doc_.error_at(ptr_, fmt::format("missing field `{}`", key)); }
    const Json& value() const { return v_; }

private:
    const JsonDoc& doc_;
    const Json& v_;
    std::string ptr_;
    const char* expecting_;
};

std::string type_error(const Json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

Expected<std::string, std::string> read_string(const Json& v) {
    if (!v.is_string()) return Unexpected(type_error(v, "a string"));
    return v.get<std::string>();
}

// A non-string is a type error, while a malformed string is named in JSON quotes, e.g. UUID
// parsing failed: invalid UUID "xyz".
Expected<std::string, std::string> read_uuid(const Json& v) {
    if (!v.is_string()) return Unexpected(type_error(v, "a UUID string"));
    auto u = parse_uuid(v.get_ref<const std::string&>());
    if (!u) return Unexpected(fmt::format("UUID parsing failed: invalid UUID {}", Json(v).dump()));
    return *u;
}

Expected<bool, std::string> read_bool(const Json& v) {
    if (!v.is_boolean()) return Unexpected(type_error(v, "a boolean"));
    return v.get<bool>();
}

}  // namespace

Expected<RuleResponse, JsonError> read_rule_response(const JsonDoc& doc, const Json& v, const std::string& pointer) {
    StructReader r(doc, v, pointer, "struct RuleResponse");
    if (auto e = r.check_object()) return Unexpected(*e);
    RuleResponse out;
    // Flags exist only for the required members; port, rule_type, script_code and
    // script_timeout_ms are never checked after the loop.
    bool has_id = false, has_name = false, has_action = false, has_dest = false, has_access = false, has_proto = false,
         has_prio = false, has_active = false;
    for (const auto& [key, m] : v.items()) {
        // Errors are placed at the member's value, not at the object.
        auto fail_with = [&](const std::string& msg) { return Unexpected(r.member_error(key, msg)); };
        // Stores the string and marks it seen only on success; otherwise it returns the message
        // for fail_with.
        auto str = [&](std::string& dst, bool& seen) -> std::optional<std::string> {
            auto s = read_string(m);
            if (!s) return s.error();
            dst = std::move(*s);
            seen = true;
            return std::nullopt;
        };
        std::optional<std::string> err;
        // Keys that match no branch are skipped without error.
        if (key == "id") {
            auto u = read_uuid(m);
            if (!u) err = u.error();
            else {
                out.id = *u;
                has_id = true;
            }
        } else if (key == "name") {
            err = str(out.name, has_name);
        } else if (key == "action") {
            err = str(out.action, has_action);
        } else if (key == "destination_pattern") {
            err = str(out.destination_pattern, has_dest);
        } else if (key == "access_type") {
            err = str(out.access_type, has_access);
        } else if (key == "protocol") {
            err = str(out.protocol, has_proto);
        } else if (key == "port") {
            // An explicit null sets port to empty, and an absent key leaves it as constructed.
            if (m.is_null()) out.port = std::optional<std::int32_t>{};
            else if (auto p = read_i32(m)) out.port = std::optional<std::int32_t>{*p};
            else err = p.error();
        } else if (key == "priority") {
            if (auto p = read_i32(m)) {
                out.priority = *p;
                has_prio = true;
            } else {
                err = p.error();
            }
        } else if (key == "is_active") {
            if (auto b = read_bool(m)) {
                out.is_active = *b;
                has_active = true;
            } else {
                err = b.error();
            }
        } else if (key == "rule_type") {
            // A null value is skipped, leaving rule_type as constructed.
            if (!m.is_null()) {
                if (auto s = read_string(m)) out.rule_type = *s;
                else err = s.error();
            }
        } else if (key == "script_code") {
            if (m.is_null()) out.script_code = std::optional<std::string>{};
            else if (auto s = read_string(m)) out.script_code = std::optional<std::string>{*s};
            else err = s.error();
        } else if (key == "script_timeout_ms") {
            if (!m.is_null()) {
                if (auto p = read_i32(m)) out.script_timeout_ms = *p;
                else err = p.error();
            }
        }
        if (err) return fail_with(*err);
    }
    // The required fields are checked in this fixed order, so with both id and name absent the
    // error names id.
    if (!has_id) return Unexpected(r.missing("id"));
    if (!has_name) return Unexpected(r.missing("name"));
    if (!has_action) return Unexpected(r.missing("action"));
    if (!has_dest) return Unexpected(r.missing("destination_pattern"));
    if (!has_access) return Unexpected(r.missing("access_type"));
    if (!has_proto) return Unexpected(r.missing("protocol"));
    if (!has_prio) return Unexpected(r.missing("priority"));
    if (!has_active) return Unexpected(r.missing("is_active"));
    return out;
}

// A non-array root is reported at the root's end position. The first failing element ends the
// whole read, and its error carries that element's position.
Expected<std::vector<RuleResponse>, JsonError> read_rule_list(const JsonDoc& doc) {
    if (!doc.value.is_array())
        return Unexpected(doc.error_at("", fmt::format("invalid type: {}, expected a sequence", describe_unexpected(doc.value))));
    std::vector<RuleResponse> out;
    out.reserve(doc.value.size());
    std::size_t i = 0;
    for (const auto& e : doc.value) {
        auto r = read_rule_response(doc, e, "/" + std::to_string(i++));
        if (!r) return Unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

Expected<AgentInfoResponse, JsonError> read_agent_info(const JsonDoc& doc) {
    const Json& v = doc.value;
    StructReader r(doc, v, "", "struct AgentInfoResponse");
    if (auto e = r.check_object()) return Unexpected(*e);
    AgentInfoResponse out;
    bool has_id = false, has_name = false, has_tags = false, has_policy = false;
    for (const auto& [key, m] : v.items()) {
        std::optional<std::string> err;
        if (key == "agent_id") {
            if (auto u = read_uuid(m)) {
                out.agent_id = *u;
                has_id = true;
            } else {
                err = u.error();
            }
        } else if (key == "agent_name") {
            if (auto s = read_string(m)) {
                out.agent_name = *s;
                has_name = true;
            } else {
                err = s.error();
            }
        } else if (key == "agent_tags") {
            // A value that is not an array is a type error at the member. A non-string element is
            // reported at its own pointer, e.g. "/agent_tags/2", and returns at once.
            if (!m.is_array()) {
                err = type_error(m, "a sequence");
            } else {
                std::size_t i = 0;
                for (const auto& t : m) {
                    if (!t.is_string())
                        return Unexpected(doc.error_at(r.member_pointer(key) + "/" + std::to_string(i), type_error(t, "a string")));
                    out.agent_tags.push_back(t.get<std::string>());
                    ++i;
                }
                // An empty array still counts as present.
                has_tags = true;
            }
        } else if (key == "default_policy") {
            if (auto s = read_string(m)) {
                out.default_policy = *s;
                has_policy = true;
            } else {
                err = s.error();
            }
        } else if (key == "track_all_requests") {
            // Null and an absent key both leave track_all_requests empty.
            if (!m.is_null()) {
                if (auto b = read_bool(m)) out.track_all_requests = *b;
                else err = b.error();
            }
        }
        if (err) return Unexpected(r.member_error(key, *err));
    }
    if (!has_id) return Unexpected(r.missing("agent_id"));
    if (!has_name) return Unexpected(r.missing("agent_name"));
    if (!has_tags) return Unexpected(r.missing("agent_tags"));
    if (!has_policy) return Unexpected(r.missing("default_policy"));
    return out;
}

std::string ErrorResponse::debug() const { return fmt::format("ErrorResponse {{ detail: {} }}", debug_quote(detail)); }

// Extra keys are ignored, and anything that does not match yields none rather than an error.
std::optional<ErrorResponse> read_error_response(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("detail");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return ErrorResponse{it->get<std::string>()};
}

}  // namespace korvane::api::models
