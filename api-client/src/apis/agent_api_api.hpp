#pragma once
// The two read-only operations of the central service that the agent uses.

#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-client/src/apis/configuration.hpp"
#include "api-client/src/apis/mod.hpp"
#include "api-client/src/models/agent_info_response.hpp"
#include "api-client/src/models/error_response.hpp"
#include "api-client/src/models/rule_response.hpp"

namespace korvane::api {

// Error payload of the rules operation: any JSON value.
struct ApiRoutersAgentApiGetRulesError {
    Json unknown_value;
    std::string debug() const { return "UnknownValue(" + debug_json(unknown_value) + ")"; }
};

// Error payload of the agent-information operation: the service's error body,
// else any JSON value.
struct ApiRoutersAgentApiGetAgentInfoError {
    std::variant<models::ErrorResponse, Json> v;
    std::string debug() const;
};

// GET {base_url}/api/v1/rules
boost::asio::awaitable<Expected<std::vector<models::RuleResponse>, ApiError<ApiRoutersAgentApiGetRulesError>>>
api_routers_agent_api_get_rules(const Configuration& configuration);

// GET {base_url}/api/v1/agent-info
boost::asio::awaitable<Expected<models::AgentInfoResponse, ApiError<ApiRoutersAgentApiGetAgentInfoError>>>
api_routers_agent_api_get_agent_info(const Configuration& configuration);

}  // namespace korvane::api
