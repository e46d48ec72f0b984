/*
 * Carries out the maintenance commands, each writing plain text to a stream the caller passes in.
 * stop and status find agents in two ways: through the pidfile check, and through a pgrep run made
 * with the injected CommandRunner. stop sends its signals through the injected SignalSender, so
 * process listing and signalling can both be replaced. validate loads a config file and summarises
 * it, info probes kernel, BPF and netfilter paths under HostPaths, and show-baseline prints the
 * built-in fs_lsm rule list. The only thing the commands share is a line of help text that is
 * built once.
 */
#include "main/maintenance.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "backend/fs_lsm/baseline.hpp"
#include "backend/mod/ebpf_available.hpp"
#include "config/types.hpp"
#include "main/config_source.hpp"
#include "main/pidfile.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::cli {

namespace {

// Only the success of stat counts. A file whose contents cannot be read still passes, while a
// missing entry fails.
bool metadata_readable(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// A function-local static built on first use, so validate and info print the same line with the
// default URL filled in.
const std::string& url_env_line() {
    static const std::string line =
        fmt::format("  KORVANE_URL - Backend URL (default: {})\n", DEFAULT_SERVICE_URL);
    return line;
}

}  // namespace

// errno is read straight after the failed kill, before any other call can change it.
int system_signal(pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; }

namespace {

// The agents to act on: the one the pidfile names (when it is a live
// korvane-agent) and those whose command line holds the pattern, in that
// order, each once and never this process. Fails only when neither source
// can be asked.
Result<std::vector<pid_t>> find_agents(const HostPaths& paths, const CommandRunner& run) {
    std::vector<pid_t> pids;
    if (auto p = running_agent_in_pidfile(paths)) pids.push_back(*p);
    auto pg = run({"pgrep", "-f", AGENT_PROCESS_PATTERN});
    if (!pg) {
        // A pgrep that cannot run is fatal only when the pidfile gave no agent; otherwise the
        // pidfile agent alone is returned.
        if (pids.empty()) return fail(std::move(pg).error().context("Failed to execute pgrep"));
        return pids;
    }
    // A non-zero pgrep status, which includes "nothing matched", leaves only what the pidfile
    // gave.
    if (pg->status != 0) return pids;
    std::istringstream in(pg->stdout_text);
    for (std::string word; in >> word;) {
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
        // Each token must parse as a whole positive pid, so "12a", "0" and "-3" are skipped, and
        // the calling process is never included.
        if (ec != std::errc{} || end != word.data() + word.size() || pid <= 0 || pid == ::getpid()) continue;
        // Duplicates are dropped: pidfile 42 plus pgrep output "42\n57" gives {42, 57}.
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
}

}  // namespace

Result<void> stop_agent(std::ostream& out, const HostPaths& paths, const CommandRunner& run,
                        const SignalSender& send) {
    auto pids = find_agents(paths, run);
    if (!pids) return fail(std::move(pids).error());
    bool sent = false;
    std::optional<Error> refused;
    // Every pid is tried even after a refusal. Only the last refusal is kept and reported.
    for (pid_t pid : *pids) {
        const int e = send(pid, SIGTERM);
        if (e == 0) {
            out << "Sent SIGTERM to korvane-agent (pid " << pid << ")\n";
            sent = true;
        } else if (e != ESRCH) {  // one that ended meanwhile needs no signal
            refused = Error(fmt::format("Failed to send SIGTERM to korvane-agent (pid {}): {}", pid, errno_text(e)));
        }
    }
    // "Not running" also covers the case where every agent found had ended before its signal
    // (ESRCH).
    if (!sent && !refused) out << "Korvane Agent is not running\n";
    // A refusal makes the command fail even if other agents received the signal.
    if (refused) return fail(std::move(*refused));
    return {};
}

Result<void> show_status(std::ostream& out, const HostPaths& paths, const CommandRunner& run) {
    auto pidfile_agent = running_agent_in_pidfile(paths);
    auto pg = run({"pgrep", "-f", AGENT_PROCESS_PATTERN});
    // As in find_agents, a pgrep that cannot run is fatal only when the pidfile names no agent.
    if (!pg && !pidfile_agent) return fail(std::move(pg).error().context("Failed to execute pgrep"));
    std::string ids;
    // The newline-separated pid list is kept as pgrep printed it, with the ends trimmed. A
    // non-zero status leaves it empty.
    if (pg && pg->status == 0) ids = std::string(trim_ascii_space(utf8::lossy(pg->stdout_text)));
    if (pidfile_agent) {
        const std::string own = std::to_string(*pidfile_agent);
        std::istringstream in(ids);
        bool listed = false;
        // Compares whole words, so pid 42 does not count as listed just because 420 appears.
        for (std::string word; in >> word;) listed = listed || word == own;
        // A pidfile agent that pgrep missed is appended on its own line: ids "57" plus pidfile 42
        // become "57\n42".
        if (!listed) ids += ids.empty() ? own : "\n" + own;
    }
    if (ids.empty()) {
        out << "Korvane Agent is not running\n";
    } else {
        out << "Korvane Agent is running (PID: " << ids << ")\n";
    }

    auto ipt = run({"iptables", "-L", "OUTPUT", "-n", "--line-numbers"});
    // The iptables listing is optional. If iptables cannot run, status still succeeds after
    // printing the process line.
    if (!ipt) return {};
    std::string text = utf8::lossy(ipt->stdout_text);
    if (text.find("NFQUEUE") == std::string::npos) return {};
    out << "\nActive iptables NFQUEUE rules:\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A final line with no trailing newline is still handled, and rest becomes empty so the
        // loop ends.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // A trailing '\r' is removed only from lines that ended in a newline. A final unterminated
        // line keeps it.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("NFQUEUE") != std::string_view::npos) out << "  " << line << "\n";
    }
    return {};
}

std::string mask_api_key(const std::string& key) {
    // An empty key shows as "...".
    if (key.empty()) return "...";
    // Keys shorter than 16 characters, as counted by utf8::count_chars, show as "(set)" and reveal
    // no prefix. Longer keys show their first four characters, so a 32-character key "abcd…"
    // prints "abcd...".
    if (utf8::count_chars(key) < 16) return "(set)";
    return std::string(utf8::first_chars(key, 4)) + "...";
}

ValidateOutcome validate_config_file(const std::filesystem::path& path, std::ostream& out) {
    // A missing file is not an error: the help for setting up through environment variables is
    // printed and the outcome is Ok.
    if (!metadata_readable(path)) {
        out << "Configuration file not found: " << utf8::lossy(path.native()) << "\n";
        out << "\nYou can use environment variables (backend mode):\n";
        out << "  KORVANE_API_KEY - Your agent API key (required in backend mode)\n";
        out << url_env_line();
        out << "\nOr create a config file with local rules (local mode).\n";
        return ValidateOutcome::Ok;
    }
    // Only a file that passes load_config_file_checked is summarised. Any other failure prints its
    // message and reports ConfigError.
    auto loaded = load_config_file_checked(path);
    if (!loaded) {
        out << "Configuration error: " << loaded.error().message() << "\n";
        return ValidateOutcome::ConfigError;
    }
    const Config& c = *loaded;
    const AgentConfig& a = c.agent;
    out << "Configuration is valid!\n";
    out << "\n";
    out << "Agent settings:\n";
    out << "  Mode: " << fmt_agent_mode(a.mode) << "\n";
    out << "  Log level: " << a.log_level << "\n";
    // An empty interface is shown as "all", the same text start uses.
    out << "  Interface: " << (a.interface.empty() ? std::string("all") : a.interface) << "\n";
    out << "  Backend: " << a.backend << "\n";
    out << "  Queue number: " << a.queue_num << "\n";
    // Local mode lists the rules in config order, numbered from 1. Otherwise the backend section
    // is printed only when the config has a korvane section.
    if (a.mode == AgentMode::Local) {
        out << "\n";
        out << "Local Mode:\n";
        out << "  Default policy: " << fmt_policy(c.default_policy) << "\n";
        out << "  Rules: " << c.rules.size() << "\n";
        std::size_t i = 0;
        for (const auto& r : c.rules) {
            out << fmt::format("    {}. {} [{}] {} (priority: {}, type: {})\n", ++i, r.name, fmt_policy(r.action),
                               r.destination_pattern, r.priority, fmt_rule_type(r.rule_type));
        }
    } else if (c.korvane) {
        const KorvaneConfig& k = *c.korvane;
        out << "\n";
        out << "Korvane Backend:\n";
        out << "  URL: " << k.url << "\n";
        out << "  API Key: " << mask_api_key(k.api_key) << "\n";
        out << "  Timeout: " << k.timeout_secs << "s\n";
        out << "  Fallback policy: " << fmt_policy(k.fallback_policy) << "\n";
    }
    return ValidateOutcome::Ok;
}

void print_system_info(std::ostream& out, const HostPaths& paths) {
    out << "Korvane Agent System Information\n";
    out << "=================================\n";
    out << "\n";
    // The kernel line is left out when osrelease cannot be read or is not valid UTF-8.
    if (auto release = paths.read_proc("sys/kernel/osrelease"); release && utf8::is_valid(*release))
        out << "Kernel: " << trim_ascii_space(*release) << "\n";
    out << "BPF filesystem: " << (metadata_readable(paths.sys_file("fs/bpf")) ? "available" : "not available") << "\n";
    out << "NFQUEUE: " << (metadata_readable(paths.proc_file("net/netfilter")) ? "available" : "not available")
        << "\n";
    out << "\n";
    // The recommendation comes only from is_ebpf_available on the same HostPaths, not from the two
    // probes above.
    out << "Recommended backend: " << (is_ebpf_available(paths) ? "ebpf" : "nfqueue") << "\n";
    out << "\n";
    out << "Required capabilities:\n";
    out << "  CAP_NET_ADMIN - for iptables/NFQUEUE\n";
    out << "  CAP_BPF - for eBPF (if using eBPF backend)\n";
    out << "  CAP_SYS_ADMIN - for some eBPF operations\n";
    out << "\n";
    out << "Operating modes:\n";
    out << "  backend - Connect to korvane API for centralized rule management\n";
    out << "  local   - Use rules defined in config file (no backend required)\n";
    out << "\n";
    out << "Environment variables:\n";
    out << "  KORVANE_MODE - Operating mode: backend/local (default: backend)\n";
    out << "  KORVANE_API_KEY - Your agent API key (required in backend mode)\n";
    out << url_env_line();
    out << "  KORVANE_LOG_LEVEL - Log level (default: info)\n";
    out << "  KORVANE_BACKEND - Backend type: auto/ebpf/nfqueue (default: auto)\n";
    out << "  KORVANE_INTERFACE - Network interface (default: all)\n";
    out << "  KORVANE_QUEUE_NUM - NFQUEUE number (default: 100)\n";
    out << "  KORVANE_TIMEOUT - Backend timeout in seconds (default: 5)\n";
    out << "  KORVANE_FALLBACK_POLICY - Policy when backend unreachable: allow/deny (default: deny)\n";
    out << "  KORVANE_DEFAULT_POLICY - Default policy in local mode: allow/deny (default: deny)\n";
}

void print_system_baseline(std::ostream& out) {
    // The count in the header comes from the same list printed below, so the two always agree.
    auto rules = fs_lsm::system_baseline_rules();
    out << "Built-in fs_lsm system baseline (" << rules.size() << " rules)\n";
    out << "=====================================\n";
    out << "\n";
    out << "These rules are loaded automatically when:\n";
    out << "  [agent.fs_lsm]\n";
    out << "  enabled = true\n";
    out << "  system_baseline = true   # default\n";
    out << "\n";
    out << "They cover everything a dynamically linked native binary needs to reach\n";
    out << "main() — dynamic linker, libc, NSS, locale, timezone, common /dev nodes,\n";
    out << "tightened /proc, /sys topology. User-defined [[rules]] with longer prefixes\n";
    out << "automatically override these via LPM longest-prefix-match.\n";
    out << "\n";
    out << "Action  Pattern\n";
    out << "------  -------\n";
    // Any action other than Allow prints as DENY.
    for (const auto& [pattern, action] : rules)
        out << (action == Policy::Allow ? "ALLOW " : "DENY  ") << "  " << pattern << "\n";
    out << "\n";
    out << "Deliberately NOT in the baseline (security properties):\n";
    out << "  /usr/bin/, /bin/, /usr/local/bin/, /sbin/, /usr/sbin/\n";
    out << "    → tagged processes cannot exec arbitrary subprocesses.\n";
    out << "    → if your target needs to run helpers (git, curl, python, ...), add\n";
    out << "      explicit [[rules]] with destination_pattern = \"/usr/bin/<helper>\"\n";
    out << "      and access_type = \"file\" for each one.\n";
    out << "\n";
    out << "  /etc/shadow\n";
    out << "    → fail-closed default catches it. Do not allow it.\n";
    out << "\n";
    out << "  /proc/ recursive\n";
    out << "    → would leak /proc/<other-pid>/environ. The BPF program rewrites\n";
    out << "      /proc/<self-pid>/ → /proc/self/ so per-task introspection works,\n";
    out << "      and the recursive /proc/self/ rule above covers it.\n";
}

}  // namespace korvane::cli
