#pragma once
// Runs a program (usually the built korvane-agent) and captures its output
// and exit status, with a controlled environment; or starts one that the
// test talks to or signals while it runs.

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Where a started program's standard output goes: a pipe the test reads, or
// a file (truncated) that takes standard error too. Standard input is a stream
// the test writes; standard error is otherwise the test's own.
struct StartedOutput {
    std::optional<std::string> file;
};

// A program left running; killed (SIGKILL) and reaped when dropped unless
// the test waited for it.
class StartedProcess {
public:
    // argv[0] must be an absolute path; a program that cannot be started throws.
    StartedProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {}, StartedOutput output = {});
    ~StartedProcess();
    StartedProcess(StartedProcess&& other) noexcept;
    StartedProcess& operator=(StartedProcess&&) = delete;
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to its standard input; false once that is closed or broken.
    bool write(std::string_view text);
    void close_input();
    // The next line of its standard output with its newline; none at the end.
    std::optional<std::string> read_line();
    // Its standard output up to the end.
    std::string read_rest();
    void signal(int sig) const;
    // Waits for the end: exit status, 128+signal when killed.
    int wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::FILE* out_ = nullptr;
};

}  // namespace korvane::test
