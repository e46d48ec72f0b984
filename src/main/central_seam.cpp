/*
 * Start-up entry points forwarding to KorvaneClient: agent info reduced to a summary, rules passed
 * through, and the reconnecting WebSocket loop spawned detached.
 */
#include "main/central_seam.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "korvane_client/ws_session.hpp"

namespace korvane {

boost::asio::awaitable<Expected<AgentInfoSummary, ClientError>> start_get_agent_info(KorvaneClient& client) {
    auto info = co_await client.get_agent_info();
    if (!info) co_return Unexpected(std::move(info).error());
    // A missing track_all_requests counts as false.
    co_return AgentInfoSummary{info->agent_name, info->default_policy, info->track_all_requests.value_or(false)};
}

boost::asio::awaitable<Expected<std::vector<Rule>, ClientError>> start_fetch_rules(KorvaneClient& client) {
    co_return co_await client.fetch_rules();
}

void spawn_websocket_session(const boost::asio::any_io_executor& ex, std::shared_ptr<KorvaneClient> client) {
    // Detached: nothing awaits the loop or observes its end.
    boost::asio::co_spawn(ex, run_websocket_loop(std::move(client)), boost::asio::detached);
}

}  // namespace korvane
