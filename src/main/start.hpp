#pragma once
// Body of the `start` command: brings the agent up, serves until shutdown and
// takes it down again. Called after the configuration is loaded and logging
// is set up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/mod/create.hpp"
#include "backend/rejection_server/dns_blocking.hpp"
#include "config/types.hpp"
#include "main/fs_lsm_task.hpp"
#include "util/error.hpp"
#include "util/host_paths.hpp"

namespace korvane {

// config_path: the file the configuration came from (absent for a
// configuration from the environment alone).
boost::asio::awaitable<Result<void>> run_agent(Config config, std::optional<std::filesystem::path> config_path);

// Kernel version against the documented floor and RLIMIT_MEMLOCK raised to
// unlimited; only logs, never fails.
void check_kernel_and_raise_memlock(const HostPaths& paths = HostPaths::system());

// The kernel's major and minor number from the osrelease text (0 when absent
// or too large).
std::pair<std::uint32_t, std::uint32_t> parse_kernel_release(std::string_view release);

// Everything run_agent reaches outside its own process state. The system
// hooks touch the real host; tests replace them.
struct AgentHooks {
    HostPaths paths;
    std::function<backend::CreateResult(std::string_view name, std::string interface, std::uint16_t queue_num,
                                        std::shared_ptr<backend::DecisionClient>, backend::BackendOptions)>
        create_backend;
    std::function<std::optional<std::string>()> detect_interface;
    FsLsmFactory fs_lsm;
    rejection_server::DnsBlockingOps dns;
    // Removes every form of packet-steering rule either backend adds; used
    // only by the last-resort clean-up of a second shutdown signal.
    std::function<void(const std::vector<std::string>& target_cgroups, std::uint16_t queue_num)> remove_steering;
    // Detaches every egress classifier filter of the agent (and the clsact
    // hooks it made); used by the last-resort clean-up.
    std::function<void()> remove_classifier;
    // Removes what an earlier run that never shut down left on the host (its
    // classifier, loopback alias and CA); run once at start-up, when no
    // other agent runs. Its queue rules and DNAT redirects are replaced when
    // this run installs its own.
    std::function<void()> remove_leftovers;
    // Whether the signal task is started (process-wide signal handling).
    bool handle_signals = true;
    std::function<void(int status)> exit_process;
};

AgentHooks system_agent_hooks();

boost::asio::awaitable<Result<void>> run_agent_with(Config config, std::optional<std::filesystem::path> config_path,
                                                    AgentHooks hooks);

}  // namespace korvane
