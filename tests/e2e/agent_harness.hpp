#pragma once
// The real korvane-agent binary under test, as a user runs it: `korvane-agent
// -c <cfg> start` as root inside its own network, mount and PID namespaces
// (unshare -n -m -p --fork --mount-proc), with a private /run (tmpfs), private
// overlays of /etc and the trust-store directories (the host's stay
// untouched; /etc/korvane absent, as on a fresh machine), the trust-store
// tools' hooks masked (they would write the dpkg database and /var/lib), and
// a server namespace behind a veth pair:
//
//   agent ns  10.99.0.1/24 on "kva0", default route via the server
//   server ns 10.99.0.2/24 and 10.99.0.3/24 on "kvs0": HTTPS 443 (certificate
//             from a test CA for allowed.test, blocked.test and approved.test,
//             trusted inside the agent ns), HTTP 80 and 9000, DNS 53 on
//             10.99.0.2 (A: approved.test -> 10.99.0.3, every other name ->
//             10.99.0.2; AAAA -> no answer)
//
// Everything is removed by the destructor, also when a check fails.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "support/temp_host.hpp"

namespace korvane::e2e {

inline constexpr const char* kAgentAddr = "10.99.0.1";
// How long a start or a stop may take on a loaded test machine: removing a
// leftover CA and installing the new one each run the trust-store tools,
// which take tens of seconds when every core is busy.
inline constexpr std::chrono::seconds kStartStopBound{180};
inline constexpr const char* kServerAddr = "10.99.0.2";

// Why the end-to-end tests cannot run here (empty when they can).
std::string e2e_unavailable_reason();

class AgentHarness {
public:
    AgentHarness();
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // Host pid of the namespace's anchor process (for setns / nsenter -t).
    pid_t ns_pid() const { return unshare_pid_; }

    // Adds a PEM certificate to the agent namespace's trust store; before start().
    void trust(const std::string& name, const std::string& pem);

    // Starts the agent with this configuration. Returns an empty text when
    // the namespace came up, else why not (the caller skips or fails).
    std::string start(const std::string& config_toml);
    // The same, with the configuration made once the agent's network
    // namespace exists and before anything runs inside it (to start peers
    // there with run_in_agent_netns and trust their certificates).
    // before_agent, when given, runs once the namespace is ready (its trust
    // store included) and before the agent starts (an administrator's own
    // set-up, a snapshot of the host's state).
    std::string start_with(const std::function<std::string()>& make_config,
                           const std::function<void()>& before_agent = {});

    // Once the agent has ended (waiting up to `timeout`), starts it again in
    // the same namespaces as before; its earlier output moves to
    // agent.<n>.log. True when the new agent runs.
    bool restart_agent(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Runs fn on a thread joined to the agent's network namespace; threads it
    // starts stay there.
    void run_in_agent_netns(const std::function<void()>& fn) const;

    // Waits for a line of the agent's standard output containing `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string agent_log() const;
    std::string agent_stderr() const;

    // Host pid of the running agent (none before it started or after it ended).
    std::optional<pid_t> agent_pid() const;
    bool agent_alive() const;
    void signal_agent(int sig) const;
    // The agent's exit status once it ended, waiting up to `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Runs a program inside the agent's network and mount namespaces
    // (nsenter); argv[0] is a program name or absolute path.
    test::ProcessResult in_agent_ns(const std::vector<std::string>& argv) const;
    // The same inside the agent's PID namespace too.
    test::ProcessResult in_agent_pid_ns(const std::vector<std::string>& argv) const;

    const test::Netns& server() const { return *server_; }

private:
    test::TempDir tmp_{"korvane-e2e"};
    std::filesystem::path dir_ = tmp_.path();
    std::unique_ptr<test::Netns> server_;
    pid_t servers_pid_ = -1;
    pid_t unshare_pid_ = -1;
    std::vector<std::pair<std::string, std::string>> trust_;
    bool started_ = false;
};

}  // namespace korvane::e2e
