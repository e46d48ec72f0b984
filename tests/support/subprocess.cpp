/*
 * Starts child programs with an environment built from the test's own plus ProcessOptions.
 * run_process runs one to the end and returns its status and output; StartedProcess spawns one
 * with posix_spawn and keeps the parent's ends of its standard input socket and output pipe. The
 * test writes, reads lines, signals and then waits; wait() clears pid_, so the destructor kills
 * and reaps only a program nobody waited for.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "util/command.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace korvane::test {

namespace {

// The test's environment with the options applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const ProcessOptions& opts) {
    // A std::map keeps one value per name and yields the entries sorted by name; a name seen twice
    // keeps its last value.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string key = kv.substr(0, eq);
        if (opts.clean_korvane_env && (key.rfind("KORVANE_", 0) == 0 || key == "NO_COLOR")) continue;
        env[key] = kv.substr(eq + 1);
    }
    // Overrides come last, so they win over inherited values; for example {"A": "1", "B": nullopt}
    // sets A=1 and removes B even if the test had it.
    for (const auto& [k, v] : opts.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    return env_strings;
}

// The pointers point into `v`'s strings, so `v` must outlive the result; the trailing nullptr ends
// the array as execve-style argv and envp need.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// An exit with code 3 gives 3; death by SIGKILL (9) gives 137.
int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    auto run = run_program_for_tests(argv, child_environment(opts), opts.cwd);
    if (!run) throw std::runtime_error(run.error().to_string());
    return ProcessResult{run->status, std::move(run->stdout_text), std::move(run->stderr_text)};
}

StartedProcess::StartedProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                               StartedOutput output) {
    // posix_spawn, unlike posix_spawnp, does not search PATH, so a bare name would not be found.
    if (argv.empty() || !argv[0].starts_with('/')) throw std::runtime_error("program must be an absolute path");
    // Standard input is a socket rather than a pipe: a write to a program
    // that has ended then fails instead of raising SIGPIPE in the test.
    int in[2], out[2] = {-1, -1};
    // The close-on-exec flags keep the parent's ends out of the child; adddup2 onto 0 and 1 gives
    // the child copies without the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        throw std::runtime_error(std::string("socketpair: ") + errno_text(errno));
    UniqueFd in_r{in[0]}, in_w{in[1]};
    if (!output.file && ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + errno_text(errno));
    UniqueFd out_r{out[0]}, out_w{out[1]};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    // The file is opened in the child as fd 1 and then copied to fd 2, so both streams go into one
    // truncated file and out_ stays null.
    if (output.file) {
        posix_spawn_file_actions_addopen(&fa, 1, output.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    }
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    const auto env = child_environment(opts);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number instead of setting errno, hence errno_text(rc).
    if (rc != 0) throw std::runtime_error("failed to run " + argv[0] + ": " + errno_text(rc));
    // Only the parent's ends leave their holders; the child's ends stay in in_r and out_w.
    in_ = in_w.release();
    if (!output.file) out_ = ::fdopen(out_r.release(), "r");
}

StartedProcess::StartedProcess(StartedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, nullptr)) {}

StartedProcess::~StartedProcess() {
    close_input();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
}

bool StartedProcess::write(std::string_view text) {
    while (in_ >= 0 && !text.empty()) {
        // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE; partial sends loop on the
        // rest, and a result of zero counts as failure.
        const ssize_t n = ::send(in_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return in_ >= 0;
}

void StartedProcess::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> StartedProcess::read_line() {
    if (!out_) return std::nullopt;
    std::string line;
    char buf[4096];
    // fgets stops after 4095 bytes, so a longer line is gathered over several calls until its
    // newline; a last line without one is returned as it is.
    while (std::fgets(buf, sizeof buf, out_)) {
        line += buf;
        if (line.back() == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::string StartedProcess::read_rest() {
    std::string rest;
    while (auto line = read_line()) rest += *line;
    return rest;
}

void StartedProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

int StartedProcess::wait() {
    if (pid_ <= 0) return -1;
    int wstatus = 0;
    // Retried only on EINTR; clearing pid_ afterwards makes the destructor skip the kill and a
    // second wait() return -1.
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return exit_status(wstatus);
}

}  // namespace korvane::test
