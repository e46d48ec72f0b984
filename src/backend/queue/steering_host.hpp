#pragma once
// Where the steering code reads the host and how it runs programs; tests
// replace it.

#include <functional>
#include <string>
#include <vector>

#include "util/command.hpp"
#include "util/error.hpp"

namespace korvane::backend {

struct SteeringHost {
    std::function<Result<CommandOutput>(const std::vector<std::string>&)> run = run_command;
    // iptables-restore and ip6tables-restore, the rules on standard input.
    std::function<Result<CommandOutput>(const std::vector<std::string>&, const std::string&)> run_input =
        run_command_with_input;
    std::string ip_tables_matches = "/proc/net/ip_tables_matches";
    std::string ip6_tables_matches = "/proc/net/ip6_tables_matches";
    std::string mountinfo = "/proc/self/mountinfo";
    // Where the agent pins the kernel programs its rules name.
    std::string bpf_pin_dir = "/sys/fs/bpf/korvane-agent";
};

}  // namespace korvane::backend
