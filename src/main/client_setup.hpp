#pragma once
// Start-up of the central-service client in its three flavours, with the wait
// for the first rules (WebSocket) or the initial fetches (REST).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/types.hpp"
#include "korvane_client/client.hpp"
#include "util/error.hpp"

namespace korvane {

// The wait for the first WebSocket rules: the larger of timeout_secs and 10 s.
std::chrono::seconds first_rules_wait(std::uint64_t timeout_secs);

// Waits until the client holds a rule cache or `limit` passed; true when rules
// are there. Registers for the wake-up before each look, so rules stored
// between a look and the wait still end it.
boost::asio::awaitable<bool> wait_for_first_rules(KorvaneClient& client, std::chrono::steady_clock::duration limit);

// Builds the client for the configured mode and logs the mode line; in
// backend mode also starts the WebSocket session or makes the REST fetches.
// `interface_text` is the configured interface or "all".
boost::asio::awaitable<Result<std::shared_ptr<KorvaneClient>>> start_client(const Config& config,
                                                                            std::string_view interface_text);

// The rule fetch made once more in every mode after the client is up; logs
// the local rules or a backend-mode failure.
boost::asio::awaitable<void> fetch_rules_after_start(const Config& config, KorvaneClient& client);

}  // namespace korvane
