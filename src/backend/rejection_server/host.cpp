/*
 * Returns the production command runner, which passes each argument vector to run_command.
 */
#include "backend/rejection_server/host.hpp"

namespace korvane::rejection_server {

CommandRunner system_command_runner() {
    return [](const std::vector<std::string>& argv) { return run_command(argv); };
}

}  // namespace korvane::rejection_server
