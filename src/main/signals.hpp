#pragma once
// The signal task: SIGINT/SIGTERM ask for shutdown, SIGHUP asks the
// file-access control to reload its rules. A second SIGINT/SIGTERM while the
// shutdown hangs runs the last-resort clean-up and ends the process.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/shutdown.hpp"

namespace korvane {

// Removes what the agent installed on the host, as far as it can without the
// (possibly stuck) shutdown sequence, then ends the process.
using LastResort = std::function<void()>;

boost::asio::awaitable<void> handle_signals(std::shared_ptr<ShutdownWatch> shutdown,
                                            std::shared_ptr<ReloadNotify> reload, LastResort last_resort);

}  // namespace korvane
