/*
 * Checks parse_cli directly, without running a process. An argument vector becomes either a Cli
 * (config path, optional log level and a command variant) or a CliExit carrying a status and the
 * texts meant for stdout and stderr. The helpers add the program name as argv[0]. parsed and
 * exited report a test failure when the other alternative comes back, and return a default value
 * so later checks still run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/cli.hpp"

using namespace korvane::cli;

namespace {

// The argv pointers point into `args`, which outlives the parse_cli call. The count includes the
// program name.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "korvane-agent");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    return parse_cli(static_cast<int>(argv.size()), argv.data());
}

Cli parsed(const std::vector<std::string>& args) {
    auto r = parse(args);
    if (auto* e = std::get_if<CliExit>(&r)) {
        ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->err;
        return {};
    }
    return std::get<Cli>(r);
}

CliExit exited(const std::vector<std::string>& args) {
    auto r = parse(args);
    if (auto* e = std::get_if<CliExit>(&r)) return *e;
    ADD_FAILURE() << "parsed where an exit was expected";
    return {};
}

}  // namespace

// The config path has a default. The log level is absent when not given but "" when given empty,
// so the two stay distinct. The --config=value form keeps spaces in the value.
TEST(ParseCli, ProgramOptionsAndCommands) {
    Cli c = parsed({"info"});
    EXPECT_EQ(c.config, "/etc/korvane/config.toml");
    EXPECT_FALSE(c.log_level);
    EXPECT_TRUE(std::holds_alternative<Info>(c.command));

    c = parsed({"-c", "/tmp/x.toml", "-l", "WARN", "validate"});
    EXPECT_EQ(c.config, "/tmp/x.toml");
    EXPECT_EQ(c.log_level, "WARN");
    EXPECT_TRUE(std::holds_alternative<Validate>(c.command));

    c = parsed({"--config=/a b.toml", "--log-level", "", "start", "--env-only"});
    EXPECT_EQ(c.config, "/a b.toml");
    EXPECT_EQ(c.log_level, "");
    ASSERT_TRUE(std::holds_alternative<Start>(c.command));
    EXPECT_TRUE(std::get<Start>(c.command).env_only);
    EXPECT_FALSE(std::get<Start>(parsed({"start"}).command).env_only);

    EXPECT_TRUE(std::holds_alternative<Stop>(parsed({"stop"}).command));
    EXPECT_TRUE(std::holds_alternative<Status>(parsed({"status"}).command));
    EXPECT_TRUE(std::holds_alternative<ShowBaseline>(parsed({"show-baseline"}).command));

    // Paths are bytes; they need not be UTF-8.
    EXPECT_EQ(parsed({"-c", "/tmp/\xff.toml", "info"}).config, "/tmp/\xff.toml");
}

// The defaults are a 30-second duration and empty target lists. Repeated options collect their
// values in order. "+7" is accepted, and so is the largest 64-bit value.
TEST(ParseCli, TestFsLsmOptions) {
    auto t = std::get<TestFsLsm>(parsed({"test-fs-lsm", "--deny", "/etc/x"}).command);
    EXPECT_EQ(t.deny, "/etc/x");
    EXPECT_EQ(t.duration, 30u);
    EXPECT_TRUE(t.target.empty() && t.target_cgroup.empty() && t.target_argv_pattern.empty());

    t = std::get<TestFsLsm>(parsed({"test-fs-lsm", "--deny", "/d", "--target", "/a", "--target", "/b",
                                    "--target-cgroup", "x.slice", "--target-argv-pattern", "abc",
                                    "--target-argv-pattern", "def", "--duration", "+7"})
                                .command);
    EXPECT_EQ(t.target, (std::vector<std::filesystem::path>{"/a", "/b"}));
    EXPECT_EQ(t.target_cgroup, std::vector<std::string>{"x.slice"});
    EXPECT_EQ(t.target_argv_pattern, (std::vector<std::string>{"abc", "def"}));
    EXPECT_EQ(t.duration, 7u);
    EXPECT_EQ(std::get<TestFsLsm>(parsed({"test-fs-lsm", "--deny", "/d", "--duration", "18446744073709551615"}).command)
                  .duration,
              18446744073709551615ull);
}

// Each case must exit 2 with nothing on stdout and the usage line on stderr. Options placed after
// a command are not program options. 18446744073709551616 is one above the 64-bit maximum, so it
// is refused.
TEST(ParseCli, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-c", "/tmp/x.toml"},                       // options without a command
        {"validate", "-c", "/tmp/x.toml"},           // program options only before the command
        {"bogus"},
        {"--bogus", "info"},
        {"stop", "extra"},
        {"-c", "a", "-c", "b", "info"},              // option given twice
        {"start", "--env-only", "--env-only"},
        {"-l"},                                      // missing value
        {"-l", "\xff", "info"},                      // texts must be UTF-8
        {"test-fs-lsm"},                             // --deny is required
        {"test-fs-lsm", "--deny", "/a", "--deny", "/b"},
        {"test-fs-lsm", "--deny", "/a", "--duration", "-5"},
        {"test-fs-lsm", "--deny", "/a", "--duration", "1.5"},
        {"test-fs-lsm", "--deny", "/a", "--duration", "18446744073709551616"},
        {"test-fs-lsm", "--deny", "/a", "--duration", ""},
        {"test-fs-lsm", "--deny", "/a", "--target-cgroup", "\xff"},
        {"start", "-V"},                             // version only on the program
        {"help", "bogus"},
    };
    for (const auto& args : cases) {
        CliExit e = exited(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(e.status, 2) << joined;
        EXPECT_TRUE(e.out.empty()) << joined;
        EXPECT_NE(e.err.find("Usage: korvane-agent"), std::string::npos) << joined << "\n" << e.err;
    }
}

// With no arguments the full help is printed, but on stderr with status 2.
TEST(ParseCli, NoArgumentsPrintsHelpToStderr) {
    CliExit e = exited({});
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("Traffic filtering agent for LLM network access control"), std::string::npos);
    EXPECT_NE(e.err.find("show-baseline"), std::string::npos);
}

// Help lists each visible command with a two-space indent and leaves the hidden command out, yet
// that command's own help still works. -V wins over a following command. "help X" prints X's help,
// and bare "help" matches --help exactly.
TEST(ParseCli, HelpAndVersionGoToStdout) {
    for (const char* flag : {"-h", "--help"}) {
        CliExit e = exited({flag});
        EXPECT_EQ(e.status, 0);
        EXPECT_TRUE(e.err.empty());
        for (const char* cmd : {"start ", "stop ", "status ", "validate ", "info ", "show-baseline ", "help "})
            EXPECT_NE(e.out.find(std::string("  ") + cmd), std::string::npos) << cmd;
        EXPECT_EQ(e.out.find("test-fs-lsm"), std::string::npos) << "hidden command listed";
        EXPECT_NE(e.out.find("Path to configuration file"), std::string::npos);
        EXPECT_NE(e.out.find("/etc/korvane/config.toml"), std::string::npos);
        EXPECT_NE(e.out.find("Log level (trace, debug, info, warn, error)"), std::string::npos);
    }
    for (const char* flag : {"-V", "--version"}) {
        CliExit e = exited({flag});
        EXPECT_EQ(e.status, 0);
        EXPECT_NE(e.out.find("0.6.12"), std::string::npos);
    }
    EXPECT_EQ(exited({"-V", "start"}).status, 0);  // the version flag wins over the command
    CliExit hidden = exited({"test-fs-lsm", "--help"});
    EXPECT_EQ(hidden.status, 0);
    EXPECT_NE(hidden.out.find("--target-argv-pattern"), std::string::npos);
    EXPECT_NE(hidden.out.find("How many seconds to keep the LSM hook attached before exiting cleanly"),
              std::string::npos);

    CliExit via_help = exited({"help", "start"});
    EXPECT_EQ(via_help.status, 0);
    EXPECT_NE(via_help.out.find("Use environment variables only (KORVANE_API_KEY, KORVANE_URL)"), std::string::npos);
    EXPECT_EQ(exited({"help"}).out, exited({"--help"}).out);
    EXPECT_NE(exited({"help", "test-fs-lsm"}).out.find("--deny"), std::string::npos);
}
