/*
 * Runs programs without a shell. run_command and run_command_with_input look the name up in fixed
 * system directories and pass the inherited environment, while run_program_for_tests takes an
 * absolute path, its own environment and an optional working directory. All three end in
 * spawn_and_collect, which spawns the child with posix_spawn and feeds stdin through a socket
 * pair. It then drains stdout and stderr in one poll loop until both pipes close, and finally
 * reaps the child.
 */
#include "util/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace korvane {

namespace {
constexpr std::array<const char*, 4> kSystemDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}  // namespace

std::optional<std::string> find_system_program(const std::string& name) {
    // A name holding '/' such as "../x" would leave the fixed directories once joined to them, so
    // it is refused.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    for (const char* dir : kSystemDirs) {
        std::string path = std::string(dir) + "/" + name;
        struct stat st{};
        // Only an executable regular file counts; a directory or a non-executable file of that
        // name moves the search to the next directory.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

namespace {

// Starts `path` with stdin from /dev/null (or fed `input`), collects both
// output streams until they close, and waits for the exit status.
Result<CommandOutput> spawn_and_collect(const std::string& path, const std::vector<std::string>& argv,
                                        char* const* envp, const std::optional<std::string>& cwd,
                                        const std::string* input = nullptr) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child its
    // own copies on fds 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + errno_text(errno));
    UniqueFd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + errno_text(errno));
    UniqueFd err_r{err_pipe[0]}, err_w{err_pipe[1]};
    // A socket rather than a pipe: a program that exits without reading
    // makes the write fail with EPIPE instead of raising SIGPIPE here.
    UniqueFd in_r, in_w;
    if (input) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return fail(std::string("socketpair: ") + errno_text(errno));
        // sv[0] becomes the child's stdin and is shut for writing below, so the program can only
        // read from it.
        in_r = UniqueFd{sv[0]};
        in_w = UniqueFd{sv[1]};
        (void)::shutdown(in_r.get(), SHUT_WR);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input)
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write ends, or the reads below would never see end-of-file once the
    // child exits.
    out_w.reset();
    err_w.reset();
    in_r.reset();
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) return fail("failed to run " + path + ": " + errno_text(rc));

    CommandOutput result;
    // The input is written as the program reads it, while its output is
    // drained: neither side can fill a buffer the other waits on.
    size_t written = 0;
    // With empty input the socket closes at once, the program reads end-of-file, and fds[2] holds
    // -1, which poll skips.
    if (input && input->empty()) in_w.reset();
    pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {in_w.get(), POLLOUT, 0}};
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    // Only the two output streams are counted, so unsent input never keeps the loop running.
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        // Refreshed on each pass because in_w may have closed on the previous one.
        fds[2].fd = in_w.get();
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // MSG_DONTWAIT sends only what fits and goes back to poll instead of blocking.
            ssize_t n = ::send(in_w.get(), input->data() + written, input->size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written += static_cast<size_t>(n);
            // Closes on a hard error or once all is sent, e.g. 10000 bytes sent as 8192 and then
            // 1808 close on the second pass.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) in_w.reset();
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // status stays -1 when neither applies; SIGKILL (9) gives 137.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

}  // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("empty command");
    auto path = find_system_program(argv[0]);
    if (!path) return fail("program not found: " + argv[0]);
    return spawn_and_collect(*path, argv, environ, std::nullopt);
}

Result<CommandOutput> run_command_with_input(const std::vector<std::string>& argv, const std::string& input) {
    if (argv.empty()) return fail("empty command");
    auto path = find_system_program(argv[0]);
    if (!path) return fail("program not found: " + argv[0]);
    return spawn_and_collect(*path, argv, environ, std::nullopt, &input);
}

Result<CommandOutput> run_program_for_tests(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            const std::optional<std::string>& cwd) {
    // No directory search is done, and env replaces the inherited environment, so an empty env
    // gives the program no variables.
    if (argv.empty() || !argv[0].starts_with('/')) return fail("program must be an absolute path");
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return spawn_and_collect(argv[0], argv, envp.data(), cwd);
}

}  // namespace korvane
