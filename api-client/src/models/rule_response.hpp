#pragma once
// One rule as the central service sends it over REST.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-client/src/models/json_read.hpp"

namespace korvane::api::models {

struct RuleResponse {
    std::string id;  // UUID, canonical lower-case text
    std::string name;
    std::string action;
    std::string destination_pattern;
    std::string access_type;
    // Outer absent: key absent; inner absent: explicit null.
    std::optional<std::optional<std::int32_t>> port;
    std::string protocol;
    std::int32_t priority = 0;
    bool is_active = false;
    std::optional<std::string> rule_type;
    std::optional<std::optional<std::string>> script_code;
    std::optional<std::int32_t> script_timeout_ms;
};

// Reads one object at `pointer` of the document.
Expected<RuleResponse, JsonError> read_rule_response(const JsonDoc& doc, const Json& v, const std::string& pointer);
// Reads the whole document as a list of rules.
Expected<std::vector<RuleResponse>, JsonError> read_rule_list(const JsonDoc& doc);

}  // namespace korvane::api::models
