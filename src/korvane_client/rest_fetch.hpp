#pragma once
// The REST flavour's link to the central service: the API client settings,
// the agent information held back until the first rules arrive, and the
// background retry of a failed rule fetch.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api-client/src/apis/configuration.hpp"
#include "api-client/src/models/rule_response.hpp"
#include "korvane_client/client.hpp"

namespace korvane {

struct RestState {
    api::Configuration config;

    std::mutex mu;  // guards the fields below; never held across a suspension
    // Identity from get_agent_info while no rules are cached: the cache stays
    // absent (so the fallback policy applies) until the rules arrive with it.
    std::optional<RuleCache> identity;
    bool rules_fetched = false;
    bool retry_running = false;
};

// Builds the API client settings; fails with the HTTP client's error.
Expected<std::shared_ptr<RestState>, std::string> make_rest_state(const RestSettings& settings, const ClientOptions& options);

// One REST rule as a cached rule; none for an inactive rule and for a port
// outside 0-65535 or a negative script time-out (those are logged).
std::optional<Rule> rule_from_response(api::models::RuleResponse r);

}  // namespace korvane
