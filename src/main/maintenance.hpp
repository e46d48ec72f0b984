#pragma once
// The maintenance commands: stop, status, validate, info, show-baseline.
// Plain text to the given stream; no logging set up.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "util/command.hpp"
#include "util/error.hpp"
#include "util/host_paths.hpp"

namespace korvane::cli {

using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>&)>;

// The pattern pkill/pgrep match against whole command lines.
inline constexpr const char* AGENT_PROCESS_PATTERN = "korvane-agent start";

// Sends a signal: 0, or the errno of the refusal.
using SignalSender = std::function<int(pid_t, int)>;
int system_signal(pid_t pid, int sig);

// Both find the agent through the pidfile (when it names a live
// korvane-agent) and by the command-line pattern. stop sends SIGTERM to each
// agent found and says so; it fails when a signal was refused.
Result<void> stop_agent(std::ostream& out, const HostPaths& paths, const CommandRunner& run,
                        const SignalSender& send = system_signal);
Result<void> show_status(std::ostream& out, const HostPaths& paths, const CommandRunner& run);

enum class ValidateOutcome { Ok, ConfigError };
// On ConfigError the message has been printed; the caller ends the process.
ValidateOutcome validate_config_file(const std::filesystem::path& path, std::ostream& out);

void print_system_info(std::ostream& out, const HostPaths& paths);
void print_system_baseline(std::ostream& out);

// The API key as `validate` shows it: never the whole key.
std::string mask_api_key(const std::string& key);

}  // namespace korvane::cli
