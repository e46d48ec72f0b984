#pragma once
// Messages of the central service's WebSocket protocol: the three the agent
// writes (compact JSON, keys in byte order) and the reading rules for those
// it receives, with rule objects turned into cached rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane_client/rule.hpp"

namespace korvane::wsproto {

inline constexpr std::string_view ACCESS_REQUEST_CONTEXT = "Blocked by agent rule evaluation";

std::string encode_auth(std::string_view api_key);
std::string encode_ping();
std::string encode_access_request(std::string_view destination, std::optional<std::uint16_t> port,
                                  std::string_view protocol, std::string_view req_id);

// The member as text when it is a JSON string; absent for any other type and
// when `obj` is not an object.
std::optional<std::string> text_member(const nlohmann::json& obj, std::string_view key);
// The message's type text; empty when missing or not a string.
std::string message_type(const nlohmann::json& msg);

// One rule object, or none when it is not an object, lacks a string `name`,
// `action` or `destination_pattern`, is marked inactive, or carries a port,
// priority or script time-out out of its range (those are logged).
std::optional<Rule> rule_from_json(const nlohmann::json& v);
// The rules of a `rules` member in decision order; empty when it is not an array.
std::vector<Rule> read_rules(const nlohmann::json& rules);

// A whole rule cache from an "auth_ok" message.
RuleCache read_auth_ok(const nlohmann::json& msg);

struct AccessAnswer {
    std::string req_id;
    std::string status;
    std::string access_request_id;
    std::optional<std::string> reason;
};
AccessAnswer read_access_answer(const nlohmann::json& msg);

struct ServerErrorReport {
    std::string message;  // "unknown" when missing
    std::string code;     // "unknown" when missing or not a string
};
ServerErrorReport read_server_error(const nlohmann::json& msg);

}  // namespace korvane::wsproto
