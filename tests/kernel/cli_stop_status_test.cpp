// stop and status against dummy processes in a private PID (and network)
// namespace, so that neither sees nor signals anything of the host. (The
// agent itself started with options before `start` is found through its
// pidfile: tests/e2e/leftovers_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/subprocess.hpp"

using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

// Splits the script's output at lines "==NAME==".
std::map<std::string, std::string> sections(const std::string& text) {
    std::map<std::string, std::string> out;
    std::string current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 4 && line.rfind("==", 0) == 0 && line.substr(line.size() - 2) == "==") {
            current = line.substr(2, line.size() - 4);
            out[current];
            continue;
        }
        out[current] += line + "\n";
    }
    return out;
}

}  // namespace

TEST(StopStatusInPidNamespace, FindsOnlyExactCommandLine) {
    auto probe = run_process({"/usr/bin/unshare", "-p", "-n", "--fork", "--mount-proc", "/bin/true"});
    if (probe.status != 0) GTEST_SKIP() << "cannot create PID/network namespaces here: " << probe.err;
    if (!fs::exists("/usr/sbin/iptables") && !fs::exists("/sbin/iptables")) GTEST_SKIP() << "iptables not installed";

    fs::path dir = fs::temp_directory_path() / ("korvane-pidns-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path script = dir / "run.sh";
    // The script is read from a file so that its text (which names the
    // pattern) is not on any command line.
    std::ofstream(script) << R"(set -u
BIN="$1"
bash -c 'exec -a "korvane-agent start" sleep 300' &
A=$!
bash -c 'exec -a "korvane-agent -c /etc/x.toml start" sleep 300' &
B=$!
sleep 0.3
echo "==pids=="; echo "$A"
echo "==status1=="; "$BIN" status; echo "rc=$?"
bash -c 'exec -a "/usr/local/bin/korvane-agent start --env-only" sleep 300' &
C=$!
sleep 0.3
echo "==pids2=="; echo "$A"; echo "$C"
echo "==status2=="; "$BIN" status; echo "rc=$?"
iptables -A OUTPUT -p tcp --dport 9 -j NFQUEUE --queue-num 100
echo "==stop1=="; "$BIN" stop; echo "rc=$?"
wait $A 2>/dev/null; echo "A=$?"
wait $C 2>/dev/null; echo "C=$?"
echo "==b_alive=="; kill -0 $B && echo alive
echo "==status3=="; "$BIN" status; echo "rc=$?"
echo "==stop2=="; "$BIN" stop; echo "rc=$?"
kill $B
)";
    auto r = run_process({"/usr/bin/unshare", "-p", "-n", "--fork", "--mount-proc", "/bin/bash", script.string(),
                          KORVANE_AGENT_BIN});
    fs::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto s = sections(r.out);

    std::string a = s["pids"];
    a.pop_back();
    EXPECT_EQ(s["status1"], "Korvane Agent is running (PID: " + a + ")\nrc=0\n");
    // Two matches: both ids in one pair of parentheses, a line feed between.
    std::string pids2 = s["pids2"];
    pids2.pop_back();
    EXPECT_EQ(s["status2"], "Korvane Agent is running (PID: " + pids2 + ")\nrc=0\n");
    std::string a_pid = s["pids2"].substr(0, s["pids2"].find('\n'));
    std::string c_pid = s["pids2"].substr(s["pids2"].find('\n') + 1);
    c_pid.pop_back();
    EXPECT_EQ(s["stop1"], "Sent SIGTERM to korvane-agent (pid " + a_pid + ")\nSent SIGTERM to korvane-agent (pid " +
                              c_pid + ")\nrc=0\nA=143\nC=143\n");
    EXPECT_EQ(s["b_alive"], "alive\n") << "korvane-agent -c ... start must not match";
    EXPECT_NE(s["status3"].find("Korvane Agent is not running\n\nActive iptables NFQUEUE rules:\n  1    NFQUEUE "),
              std::string::npos)
        << s["status3"];
    EXPECT_NE(s["status3"].find("NFQUEUE num 100\nrc=0\n"), std::string::npos) << s["status3"];
    EXPECT_EQ(s["stop2"], "Korvane Agent is not running\nrc=0\n");
}
