#pragma once
// The command line: two program options before exactly one command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::cli {

inline constexpr const char* PROGRAM_NAME = "korvane-agent";
inline constexpr const char* DEFAULT_CONFIG_PATH = "/etc/korvane/config.toml";

struct Start {
    bool env_only = false;
};
struct Stop {};
struct Status {};
struct Validate {};
struct Info {};
struct ShowBaseline {};
struct TestFsLsm {
    std::filesystem::path deny;
    std::vector<std::filesystem::path> target;
    std::vector<std::string> target_cgroup;
    std::vector<std::string> target_argv_pattern;
    std::uint64_t duration = 30;
};

using Commands = std::variant<Start, Stop, Status, Validate, Info, ShowBaseline, TestFsLsm>;

struct Cli {
    std::filesystem::path config = DEFAULT_CONFIG_PATH;
    std::optional<std::string> log_level;
    Commands command;
};

// Help, version and usage errors end the process: what to print where and
// the exit status (0 for help/version on stdout, 2 for usage errors on stderr).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// argv as the process got it (argv[0] is the program).
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace korvane::cli
