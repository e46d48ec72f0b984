#pragma once
// Runs an external program (iptables, ip, modprobe, trust-store tools, ...):
// argument vector, no shell, program looked up only in fixed system
// directories (never the inherited PATH), output and exit status captured.

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace korvane {

struct CommandOutput {
    int status = -1;          // exit status; 128+signal when killed by a signal
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return status == 0; }
};

// Absolute path of a program from /usr/sbin, /usr/bin, /sbin, /bin; none when
// the program is not there. A name containing '/' is never looked up.
std::optional<std::string> find_system_program(const std::string& name);

// argv[0] is the program name. Fails only when the program is missing or
// cannot be started; a non-zero exit status is a successful run.
Result<CommandOutput> run_command(const std::vector<std::string>& argv);
// The same with `input` on the program's standard input (iptables-restore).
Result<CommandOutput> run_command_with_input(const std::vector<std::string>& argv, const std::string& input);

// Tests only, which run binaries of the build tree: the program at the
// absolute path argv[0], with exactly the environment `env` ("NAME=value"
// entries) and, when given, the working directory `cwd`. Production code runs
// programs through run_command alone.
Result<CommandOutput> run_program_for_tests(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            const std::optional<std::string>& cwd = std::nullopt);

}  // namespace korvane
