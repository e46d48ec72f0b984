#pragma once
// Body of the `start` command: brings the agent up, serves until shutdown and
// takes it down again. Called after the configuration is loaded and logging
// is set up.

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/types.hpp"
#include "util/error.hpp"

namespace korvane {

// config_path: the file the configuration came from (absent for a
// configuration from the environment alone).
boost::asio::awaitable<Result<void>> run_agent(Config config, std::optional<std::filesystem::path> config_path);

}  // namespace korvane
