/*
 * Drives the CLI maintenance commands through two fakes: a temporary host tree with its own run
 * and proc directories, and a FakeRunner that answers each program by name with canned output and
 * records every argv. stop_agent also takes a signal callback, which the tests use to record pids
 * and return an errno. Status, stop and key masking are checked from tables, while the info and
 * baseline output are compared byte for byte with golden files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "main/maintenance.hpp"
#include "support/temp_host.hpp"

using namespace korvane;
using namespace korvane::cli;
namespace fs = std::filesystem;

namespace {

// The file is read in binary mode so its line endings are kept exactly. A missing file is reported
// by EXPECT_TRUE and returns empty text, so the comparison fails as well.
std::string read_golden(const std::string& name) {
    std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "tests/unit/golden" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Answers each program by name; a missing name cannot be started.
struct FakeRunner {
    std::map<std::string, CommandOutput> outputs;
    std::vector<std::vector<std::string>> calls;
    // The lambda captures this, so the FakeRunner must outlive every call. The output depends only
    // on argv[0], but the full argv is recorded.
    CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) -> Result<CommandOutput> {
            calls.push_back(argv);
            auto it = outputs.find(argv.at(0));
            if (it == outputs.end()) return fail("program not found: " + argv[0]);
            return it->second;
        };
    }
};

// Holds a CRLF header, an ACCEPT rule that must not be listed, one NFQUEUE line ending in CRLF,
// and a final NFQUEUE line with no newline.
const char* kIptablesWithQueue =
    "Chain OUTPUT (policy ACCEPT)\r\n"
    "num  target     prot opt source               destination\n"
    "1    ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0            mark match 0x1\n"
    "2    NFQUEUE    tcp  --  0.0.0.0/0            0.0.0.0/0            NFQUEUE num 100 bypass\r\n"
    "3    NFQUEUE    udp  --  0.0.0.0/0            0.0.0.0/0            NFQUEUE num 100";

// A /run and /proc of its own: a pidfile naming `pid`, and that pid running
// `exe` with the given command line.
struct FakeAgentHost : test::TempHost {
    const HostPaths& paths = TempHost::paths();
    // Writes the pidfile with a trailing newline and a proc entry whose exe symlink points at exe.
    // The link target need not exist, so a path ending in " (deleted)" can be used as is.
    void agent(pid_t pid, const std::string& exe, const std::string& cmdline) {
        const std::string proc = "proc/" + std::to_string(pid);
        write("run/korvane-agent.pid", std::to_string(pid) + "\n");
        mkdir(proc);
        fs::create_symlink(exe, root() / proc / "exe");
        write(proc + "/cmdline", cmdline);
    }
};

// A /proc cmdline: each argument followed by a NUL.
std::string cmdline(std::initializer_list<const char*> args) {
    std::string out;
    for (const char* a : args) out.append(a).push_back('\0');
    return out;
}

// As scripts/run-example starts it: options before the command.
const std::string kRunExampleCmdline = cmdline({"korvane-agent", "-c", "/tmp/x/config.toml", "start"});

}  // namespace

// show_status always calls pgrep -f "korvane-agent start" and then iptables, even when pgrep finds
// nothing or iptables fails. pgrep's output is trimmed at its ends, but inner newlines stay. Only
// NFQUEUE lines are listed, indented two spaces with CR stripped, and a failing or missing
// iptables adds nothing.
TEST(Status, RunningNotRunningAndQueueRules) {
    struct Case {
        std::optional<CommandOutput> pgrep;
        std::optional<CommandOutput> iptables;
        std::string expected;
    } cases[] = {
        {CommandOutput{1, "", ""}, CommandOutput{0, "Chain OUTPUT (policy ACCEPT)\n", ""},
         "Korvane Agent is not running\n"},
        {CommandOutput{0, "  4242\n", ""}, std::nullopt, "Korvane Agent is running (PID: 4242)\n"},
        // Two matches: both ids inside one pair of parentheses.
        {CommandOutput{0, "12\n34\n", ""}, CommandOutput{4, "", "Permission denied"},
         "Korvane Agent is running (PID: 12\n34)\n"},
        // Leftover rules are listed even when no agent runs; CR before LF is not part of a line,
        // and a last line without LF counts.
        {CommandOutput{1, "", ""}, CommandOutput{0, kIptablesWithQueue, ""},
         "Korvane Agent is not running\n"
         "\nActive iptables NFQUEUE rules:\n"
         "  2    NFQUEUE    tcp  --  0.0.0.0/0            0.0.0.0/0            NFQUEUE num 100 bypass\n"
         "  3    NFQUEUE    udp  --  0.0.0.0/0            0.0.0.0/0            NFQUEUE num 100\n"},
        {CommandOutput{0, "7\xff\n", ""}, std::nullopt, "Korvane Agent is running (PID: 7\xEF\xBF\xBD)\n"},
    };
    // One empty host serves all cases. It has no pidfile, so only pgrep decides.
    FakeAgentHost host;
    for (const auto& c : cases) {
        FakeRunner fake;
        if (c.pgrep) fake.outputs["pgrep"] = *c.pgrep;
        if (c.iptables) fake.outputs["iptables"] = *c.iptables;
        std::ostringstream out;
        ASSERT_TRUE(show_status(out, host.paths, fake.runner()).has_value());
        EXPECT_EQ(out.str(), c.expected);
        ASSERT_EQ(fake.calls.size(), 2u);
        EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"pgrep", "-f", "korvane-agent start"}));
        EXPECT_EQ(fake.calls[1], (std::vector<std::string>{"iptables", "-L", "OUTPUT", "-n", "--line-numbers"}));
    }
}

// An agent named by the pidfile counts as running in every case: when pgrep finds nothing, when
// pgrep finds it too (it is listed once), when pgrep finds another pid (listed first), and when
// pgrep cannot run.
TEST(Status, FindsTheAgentOfThePidfile) {
    FakeAgentHost host;
    host.agent(4242, "/usr/local/bin/korvane-agent", kRunExampleCmdline);
    struct Case {
        std::optional<CommandOutput> pgrep;
        std::string expected;
    } cases[] = {
        {CommandOutput{1, "", ""}, "Korvane Agent is running (PID: 4242)\n"},
        {CommandOutput{0, "4242\n", ""}, "Korvane Agent is running (PID: 4242)\n"},
        {CommandOutput{0, "77\n", ""}, "Korvane Agent is running (PID: 77\n4242)\n"},
        {std::nullopt, "Korvane Agent is running (PID: 4242)\n"},  // pgrep missing
    };
    for (const auto& c : cases) {
        FakeRunner fake;
        if (c.pgrep) fake.outputs["pgrep"] = *c.pgrep;
        std::ostringstream out;
        ASSERT_TRUE(show_status(out, host.paths, fake.runner()).has_value());
        EXPECT_EQ(out.str(), c.expected);
    }
}

// With no pidfile, a pgrep that cannot start is an error with the runner's failure as its one
// cause, and nothing is printed.
TEST(Status, PgrepMissingWithoutPidfileIsAnError) {
    FakeAgentHost host;
    FakeRunner fake;
    std::ostringstream out;
    auto r = show_status(out, host.paths, fake.runner());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to execute pgrep");
    EXPECT_EQ(r.error().causes().size(), 1u);
    EXPECT_TRUE(out.str().empty());
}

// The candidates are pgrep's pids plus the pidfile's pid, each signalled once. The pidfile pid is
// used only when its exe is the agent, also with " (deleted)" after an upgrade, and its command
// line is a start. ESRCH counts as already gone, while EPERM stops with an error and prints
// nothing.
TEST(Stop, SignalsEveryAgentFoundAndSaysSo) {
    struct Case {
        const char* name;
        std::optional<pid_t> pidfile_agent;
        std::string exe;      // empty: the agent's executable
        std::string cmdline;  // empty: as scripts/run-example starts it
        std::optional<CommandOutput> pgrep;
        int signal_errno = 0;
        std::string expected_out;
        std::vector<pid_t> signalled;
        std::string error;  // empty: success
    } cases[] = {
        {"pattern matches", {}, {}, {}, CommandOutput{0, "12\n34\n", ""}, 0,
         "Sent SIGTERM to korvane-agent (pid 12)\nSent SIGTERM to korvane-agent (pid 34)\n", {12, 34}, ""},
        {"pidfile only (options before start)", 4242, {}, {}, CommandOutput{1, "", ""}, 0,
         "Sent SIGTERM to korvane-agent (pid 4242)\n", {4242}, ""},
        {"pidfile and pattern name the same agent", 4242, {}, {}, CommandOutput{0, "4242\n", ""}, 0,
         "Sent SIGTERM to korvane-agent (pid 4242)\n", {4242}, ""},
        {"upgraded executable", 4242, "/usr/local/bin/korvane-agent (deleted)", {}, CommandOutput{1, "", ""}, 0,
         "Sent SIGTERM to korvane-agent (pid 4242)\n", {4242}, ""},
        {"pid reused by another program", 4242, "/usr/bin/bash", {}, CommandOutput{1, "", ""}, 0,
         "Korvane Agent is not running\n", {}, ""},
        {"another command of the agent", 4242, {}, cmdline({"korvane-agent", "status"}),
         CommandOutput{1, "", ""}, 0, "Korvane Agent is not running\n", {}, ""},
        {"nothing runs", {}, {}, {}, CommandOutput{1, "", ""}, 0, "Korvane Agent is not running\n", {}, ""},
        {"ended meanwhile", {}, {}, {}, CommandOutput{0, "12\n", ""}, ESRCH, "Korvane Agent is not running\n", {12}, ""},
        {"refused", {}, {}, {}, CommandOutput{0, "12\n", ""}, EPERM, "", {12},
         "Failed to send SIGTERM to korvane-agent (pid 12): Operation not permitted"},
        {"pgrep missing, pidfile agent", 4242, {}, {}, std::nullopt, 0, "Sent SIGTERM to korvane-agent (pid 4242)\n",
         {4242}, ""},
        {"pgrep missing, no pidfile", {}, {}, {}, std::nullopt, 0, "", {}, "Failed to execute pgrep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host for each case, so one case's pidfile and proc entry cannot carry into the
        // next.
        FakeAgentHost host;
        // An empty text in the table stands for the usual agent.
        if (c.pidfile_agent)
            host.agent(*c.pidfile_agent, c.exe.empty() ? "/usr/local/bin/korvane-agent" : c.exe,
                       c.cmdline.empty() ? kRunExampleCmdline : c.cmdline);
        FakeRunner fake;
        if (c.pgrep) fake.outputs["pgrep"] = *c.pgrep;
        std::vector<pid_t> signalled;
        std::ostringstream out;
        // The callback takes the place of sending a real signal: it records the pid and returns
        // the case's errno, where 0 means sent.
        auto r = stop_agent(out, host.paths, fake.runner(), [&](pid_t pid, int sig) {
            EXPECT_EQ(sig, SIGTERM);
            signalled.push_back(pid);
            return c.signal_errno;
        });
        EXPECT_EQ(out.str(), c.expected_out);
        EXPECT_EQ(signalled, c.signalled);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// A key of fewer than 16 characters gives "(set)", and one of 16 or more gives its first four
// characters and "...". Length counts characters, not bytes: four two-byte characters plus twelve
// letters make 16, so the first eight bytes are kept.
TEST(ValidateSummary, ApiKeyIsNeverShownWhole) {
    EXPECT_EQ(mask_api_key(""), "...");
    EXPECT_EQ(mask_api_key("abcde"), "(set)");
    EXPECT_EQ(mask_api_key("0123456789abcde"), "(set)");  // 15 characters
    EXPECT_EQ(mask_api_key("0123456789abcdef"), "0123...");
    EXPECT_EQ(mask_api_key("kv_live_0123456789012345678901234567890"), "kv_l...");
    // Characters, not bytes: never cut inside a multi-byte character.
    EXPECT_EQ(mask_api_key("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcdefghijkl"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...");
    EXPECT_EQ(mask_api_key("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcdefghijk"), "(set)");  // 15 characters, 19 bytes
}

// The full host has a kernel release, a BPF file system directory and a netfilter directory under
// proc, and its output must equal info-ebpf.txt.
TEST(Info, GoldenOutput) {
    const test::TempHost full;
    full.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    full.mkdir("sys/fs/bpf");
    full.mkdir("proc/net/netfilter");
    std::ostringstream out;
    print_system_info(out, full.paths());
    EXPECT_EQ(out.str(), read_golden("info-ebpf.txt"));

    // No osrelease: no kernel line; no BPF file system: nfqueue recommended.
    const test::TempHost bare;
    std::ostringstream out2;
    print_system_info(out2, bare.paths());
    EXPECT_EQ(out2.str(), read_golden("info-bare.txt"));
}

// Takes no host paths, and its whole output must equal show-baseline.txt.
TEST(ShowBaseline, GoldenOutput) {
    std::ostringstream out;
    print_system_baseline(out);
    EXPECT_EQ(out.str(), read_golden("show-baseline.txt"));
}
