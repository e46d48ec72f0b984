#include "main/central_seam.hpp"

#include "util/log.hpp"

namespace korvane {

namespace {
ClientError not_built() { return ClientError::backend(0, "central-service REST client is not built into this agent"); }
}  // namespace

boost::asio::awaitable<Expected<AgentInfoSummary, ClientError>> start_get_agent_info(KorvaneClient&) {
    co_return Unexpected(not_built());
}

boost::asio::awaitable<Expected<std::vector<Rule>, ClientError>> start_fetch_rules(KorvaneClient& client) {
    if (client.flavour() == KorvaneClient::Flavour::Rest) co_return Unexpected(not_built());
    auto cache = co_await client.cached_rules();
    co_return cache ? cache->rules : std::vector<Rule>{};
}

void spawn_websocket_session(const boost::asio::any_io_executor&, std::shared_ptr<KorvaneClient>) {
    log::root()->warn("WebSocket session is not built into this agent; deciding by the fallback policy");
}

}  // namespace korvane
