#pragma once
// The agent's identity and default policy as the central service sends it.

#include <optional>
#include <string>
#include <vector>

#include "api-client/src/models/json_read.hpp"

namespace korvane::api::models {

struct AgentInfoResponse {
    std::string agent_id;  // UUID, canonical lower-case text
    std::string agent_name;
    std::vector<std::string> agent_tags;
    std::string default_policy;
    std::optional<bool> track_all_requests;
};

Expected<AgentInfoResponse, JsonError> read_agent_info(const JsonDoc& doc);

}  // namespace korvane::api::models
