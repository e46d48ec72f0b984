#pragma once
// The central-service operations the start-up calls, in one place: the REST
// agent information and rule fetch, and the WebSocket session task. They
// forward to the central-service client.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvane_client/client.hpp"

namespace korvane {

struct AgentInfoSummary {
    std::string agent_name;
    std::string default_policy;  // as the service sent it
    bool track_all_requests = false;
};

boost::asio::awaitable<Expected<AgentInfoSummary, ClientError>> start_get_agent_info(KorvaneClient& client);
boost::asio::awaitable<Expected<std::vector<Rule>, ClientError>> start_fetch_rules(KorvaneClient& client);
// Spawns the session task on the current executor; it runs for the life of the process.
void spawn_websocket_session(const boost::asio::any_io_executor& ex, std::shared_ptr<KorvaneClient> client);

}  // namespace korvane
