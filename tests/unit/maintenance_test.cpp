#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "main/maintenance.hpp"
#include "util/log.hpp"

using namespace korvane;
using namespace korvane::cli;
namespace fs = std::filesystem;

namespace {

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
    CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) -> Result<CommandOutput> {
            calls.push_back(argv);
            auto it = outputs.find(argv.at(0));
            if (it == outputs.end()) return fail("program not found: " + argv[0]);
            return it->second;
        };
    }
};

const char* kIptablesWithQueue =
    "Chain OUTPUT (policy ACCEPT)\r\n"
    "num  target     prot opt source               destination\n"
    "1    ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0            mark match 0x1\n"
    "2    NFQUEUE    tcp  --  0.0.0.0/0            0.0.0.0/0            NFQUEUE num 100 bypass\r\n"
    "3    NFQUEUE    udp  --  0.0.0.0/0            0.0.0.0/0            NFQUEUE num 100";

}  // namespace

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
    for (const auto& c : cases) {
        FakeRunner fake;
        if (c.pgrep) fake.outputs["pgrep"] = *c.pgrep;
        if (c.iptables) fake.outputs["iptables"] = *c.iptables;
        std::ostringstream out;
        ASSERT_TRUE(show_status(out, fake.runner()).has_value());
        EXPECT_EQ(out.str(), c.expected);
        ASSERT_EQ(fake.calls.size(), 2u);
        EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"pgrep", "-f", "korvane-agent start"}));
        EXPECT_EQ(fake.calls[1], (std::vector<std::string>{"iptables", "-L", "OUTPUT", "-n", "--line-numbers"}));
    }
}

TEST(Status, PgrepMissingIsAnError) {
    FakeRunner fake;
    std::ostringstream out;
    auto r = show_status(out, fake.runner());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to execute pgrep");
    EXPECT_EQ(r.error().causes().size(), 1u);
    EXPECT_TRUE(out.str().empty());
}

TEST(Stop, SignalsAndLogsOutcome) {
    std::ostringstream logs;
    log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs), log::Level::Info, false);
    for (int status : {0, 1, 3, 128 + 9}) {
        FakeRunner fake;
        fake.outputs["pkill"] = CommandOutput{status, "", ""};
        ASSERT_TRUE(stop_agent(fake.runner()).has_value());
        EXPECT_EQ(fake.calls.at(0), (std::vector<std::string>{"pkill", "-TERM", "-f", "korvane-agent start"}));
    }
    log::flush();
    std::string text = logs.str();
    EXPECT_NE(text.find(" INFO Sent stop signal to korvane-agent\n"), std::string::npos) << text;
    std::size_t warns = 0;
    for (auto p = text.find(" WARN No running korvane-agent found\n"); p != std::string::npos;
         p = text.find(" WARN No running korvane-agent found\n", p + 1))
        ++warns;
    EXPECT_EQ(warns, 3u);
    log::reset();

    FakeRunner missing;
    auto r = stop_agent(missing.runner());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Failed to execute pkill");
}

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

namespace {

struct FakeHost {
    fs::path root;
    HostPaths paths;
    explicit FakeHost(const std::string& tag) {
        root = fs::temp_directory_path() / ("korvane-info-" + std::to_string(::getpid()) + "-" + tag);
        fs::remove_all(root);
        fs::create_directories(root / "proc/sys/kernel");
        fs::create_directories(root / "sys/fs");
        paths.proc = root / "proc";
        paths.sys = root / "sys";
    }
    ~FakeHost() { fs::remove_all(root); }
};

}  // namespace

TEST(Info, GoldenOutput) {
    FakeHost full("full");
    std::ofstream(full.root / "proc/sys/kernel/osrelease") << "6.1.0-18-amd64\n";
    fs::create_directories(full.root / "sys/fs/bpf");
    fs::create_directories(full.root / "proc/net/netfilter");
    std::ostringstream out;
    print_system_info(out, full.paths);
    EXPECT_EQ(out.str(), read_golden("info-ebpf.txt"));

    // No osrelease: no kernel line; no BPF file system: nfqueue recommended.
    FakeHost bare("bare");
    std::ostringstream out2;
    print_system_info(out2, bare.paths);
    EXPECT_EQ(out2.str(), read_golden("info-bare.txt"));
}

TEST(ShowBaseline, GoldenOutput) {
    std::ostringstream out;
    print_system_baseline(out);
    EXPECT_EQ(out.str(), read_golden("show-baseline.txt"));
}
