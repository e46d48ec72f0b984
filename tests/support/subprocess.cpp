#include "support/subprocess.hpp"

#include <stdexcept>

#include "util/command.hpp"

extern char** environ;

namespace korvane::test {

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string key = kv.substr(0, eq);
        if (opts.clean_korvane_env && (key.rfind("KORVANE_", 0) == 0 || key == "NO_COLOR")) continue;
        env[key] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

    auto run = run_program_for_tests(argv, env_strings, opts.cwd);
    if (!run) throw std::runtime_error(run.error().to_string());
    return ProcessResult{run->status, std::move(run->stdout_text), std::move(run->stderr_text)};
}

}  // namespace korvane::test
