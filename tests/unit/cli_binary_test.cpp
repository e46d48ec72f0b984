// The built executable, run as a user would: exit statuses and where each
// text goes. stop and status (which signal and list the host's processes and
// read its iptables) run only in the namespace test of the kernel tier.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/subprocess.hpp"

using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

// One command run. out_has and err_has are substrings each stream must contain. out_empty and
// err_empty demand that the stream be exactly empty.
struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has;  // fragments of standard output
    std::vector<std::string> err_has;  // fragments of standard error
    bool out_empty = false;
    bool err_empty = false;
};

// Reads a file from the source tree's golden directory in binary mode. A missing file yields an
// empty string.
std::string golden(const std::string& name) {
    std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "tests/unit/golden" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A per-process temporary directory holding a subdirectory, used as a config path that is a
// directory. It is removed after each test. run puts the built binary's path in front of the
// arguments.
class Binary : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("korvane-cli-" + std::to_string(::getpid()));
        fs::create_directories(dir / "a-directory");
    }
    void TearDown() override { fs::remove_all(dir); }
    ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}) {
        args.insert(args.begin(), KORVANE_AGENT_BIN);
        return run_process(args, opts);
    }
    fs::path dir;
};

}  // namespace

// Usage errors exit 2 with output only on stderr. Help and version exit 0 with output only on
// stdout. validate with a missing file exits 0 and prints guidance. start exits 1. Five-field
// entries set out_empty and leave err_empty false.
TEST_F(Binary, CommandTable) {
    const std::string missing = (dir / "missing.toml").string();
    const std::string directory = (dir / "a-directory").string();
    const Case cases[] = {
        {{}, 2, {}, {"Usage:", "start", "show-baseline"}, true},
        {{"--help"}, 0, {"Traffic filtering agent for LLM network access control", "validate"}, {}, false, true},
        {{"help"}, 0, {"Traffic filtering agent for LLM network access control"}, {}, false, true},
        {{"help", "validate"}, 0, {"Validate configuration file"}, {}, false, true},
        {{"test-fs-lsm", "-h"}, 0, {"--deny", "--duration"}, {}, false, true},
        {{"-V"}, 0, {"0.6.12"}, {}, false, true},
        {{"--version"}, 0, {"0.6.12"}, {}, false, true},
        {{"-c", "/tmp/x.toml"}, 2, {}, {"error:", "Usage:"}, true},
        {{"validate", "-c", "/tmp/x.toml"}, 2, {}, {"error:"}, true},
        {{"bogus"}, 2, {}, {"bogus"}, true},
        {{"stop", "now"}, 2, {}, {"now"}, true},
        {{"test-fs-lsm"}, 2, {}, {"--deny"}, true},
        {{"test-fs-lsm", "--deny", "/x", "--duration", "1.5"}, 2, {}, {"--duration"}, true},
        {{"-c", missing, "validate"},
         0,
         {"Configuration file not found: " + missing + "\n\nYou can use environment variables (backend mode):\n"
          "  KORVANE_API_KEY - Your agent API key (required in backend mode)\n"
          "  KORVANE_URL - Backend URL (default: ",
          "\nOr create a config file with local rules (local mode).\n"},
         {},
         false,
         true},
        {{"info"}, 0, {"Korvane Agent System Information\n=================================\n\n", "Recommended backend: "}, {},
         false, true},
        {{"-c", missing, "show-baseline"}, 0, {golden("show-baseline.txt")}, {}, false, true},
        // start fails before any log line: nothing on standard output.
        {{"-c", directory, "start"}, 1, {}, {"Error: Failed to load configuration\n\nCaused by:\n"}, true},
        {{"-c", missing, "start"},
         1,
         {},
         {"Error: Configuration file not found and KORVANE_API_KEY not set. Either create a config file or set "
          "environment variables.\n\nCaused by:\n"},
         true},
        {{"-c", missing, "start", "--env-only"}, 1, {}, {"Error: Failed to load configuration from environment\n"}, true},
    };
    // The arguments are joined into the trace so a failing row can be told apart from the others.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& f : c.out_has) EXPECT_NE(r.out.find(f), std::string::npos) << "stdout lacks: " << f << "\n" << r.out;
        for (const auto& f : c.err_has) EXPECT_NE(r.err.find(f), std::string::npos) << "stderr lacks: " << f << "\n" << r.err;
        if (c.out_empty) EXPECT_EQ(r.out, "");
        if (c.err_empty) EXPECT_EQ(r.err, "");
    }
}

// A file that is not valid TOML still gives status 0 and the same golden text as the missing-file
// case.
TEST_F(Binary, ShowBaselineIgnoresConfiguration) {
    std::ofstream(dir / "bad.toml") << "this is [not toml";
    auto r = run({"-c", (dir / "bad.toml").string(), "show-baseline"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, golden("show-baseline.txt"));
}

TEST_F(Binary, ValidateGolden) {
    const fs::path dir = fs::path(KORVANE_SOURCE_DIR) / "tests/unit/golden/validate";
    struct Golden {
        const char* config;
        const char* expected;
        int status;
        std::map<std::string, std::optional<std::string>> env;
        const char* err_has;  // nullptr: standard error stays empty
    } cases[] = {
        {"local.toml", "local.out", 0, {}, nullptr},
        {"backend.toml", "backend.out", 0, {}, nullptr},
        {"backend-short-key.toml", "backend-short-key.out", 0, {}, nullptr},
        // Environment overrides apply: a backend file summarised as local mode.
        {"backend.toml", "backend-as-local.out", 0, {{"KORVANE_MODE", "local"}}, nullptr},
        {"deprecated.toml", "deprecated.out", 0, {}, "[agent.fs_lsm] are deprecated"},
        {"invalid.toml", "invalid.out", 1, {}, nullptr},
        {"not-utf8.toml", "not-utf8.out", 1, {}, nullptr},
    };
    // opts.env takes the case's variables. The rest of the process options keep their defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ProcessOptions opts;
        opts.env = c.env;
        auto r = run({"-c", (dir / c.config).string(), "validate"}, opts);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::ifstream in(dir / c.expected, std::ios::binary);
        std::stringstream want;
        want << in.rdbuf();
        EXPECT_EQ(r.out, want.str());
        if (c.err_has) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, "");
    }
}
