#pragma once
// Runs a program (usually the built korvane-agent) and captures its output
// and exit status, with a controlled environment.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct ProcessResult {
    int status = -1;  // exit status, 128+signal when killed
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables set (value) or removed (nullopt) on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    // Drop every KORVANE_* and NO_COLOR variable inherited from the test.
    bool clean_korvane_env = true;
    std::optional<std::string> cwd;
};

// argv[0] must be an absolute path; a program that cannot be started throws.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace korvane::test
