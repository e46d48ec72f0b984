#pragma once
// Flushes the host's DNS cache so that no name resolved before the agent
// started bypasses it. Best effort: logs its outcome, never fails.

#include <functional>
#include <vector>

#include "util/command.hpp"

namespace korvane::backend {

using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>&)>;

void flush_dns_cache(const CommandRunner& run = run_command);

}  // namespace korvane::backend
