/*
 * Reads, checks, writes and deletes the agent's pidfile in the run directory of HostPaths.
 * running_agent_in_pidfile parses the file. It then confirms through is_running_agent, using
 * /proc/<pid>/exe and /proc/<pid>/cmdline, that the pid is a korvane-agent running start.
 * check_no_running_agent turns that into a startup error, which the start command checks before it
 * calls write_pidfile; it calls remove_pidfile on its way out.
 */
#include "main/pidfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// Reads at most limit bytes, 64 by default. Longer content is cut rather than rejected, and a file
// that cannot be opened gives none.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 64) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::filesystem::path pidfile_path(const HostPaths& paths) { return paths.run_file(PIDFILE_NAME); }

std::optional<pid_t> running_agent_in_pidfile(const HostPaths& paths) {
    auto text = read_small_file(pidfile_path(paths));
    if (!text) return std::nullopt;
    std::string_view digits = trim_ascii_space(*text);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // After trimming, the whole text must be a positive decimal: "42\n" passes, while "42abc", "0"
    // and an empty file do not.
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    // An agent never counts its own pid as another running agent.
    if (pid == ::getpid()) return std::nullopt;
    if (!is_running_agent(paths, pid)) return std::nullopt;
    return pid;
}

bool is_running_agent(const HostPaths& paths, pid_t pid) {
    const std::string dir = std::to_string(pid);
    std::error_code ec;
    // Only the last component of the exe link is compared.
    std::string program = std::filesystem::read_symlink(paths.proc_file(dir + "/exe"), ec).filename().string();
    if (ec) return false;
    // An agent whose executable was replaced by an upgrade still runs.
    constexpr std::string_view deleted = " (deleted)";
    // "korvane-agent (deleted)" becomes "korvane-agent". A bare " (deleted)" is left as it is and
    // then fails the name check.
    if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.resize(program.size() - deleted.size());
    if (program != "korvane-agent") return false;
    // The same program running another command (status, validate, ...) is
    // no agent.
    auto cmdline = read_small_file(paths.proc_file(dir + "/cmdline"), 64 * 1024);
    if (!cmdline) return false;
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view arg = rest.substr(0, end);
        // argv[0] is skipped, and "start" anywhere among the later arguments counts:
        // "korvane-agent\0start\0" is an agent, "korvane-agent\0status\0" is not.
        if (!first && arg == "start") return true;
        first = false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

Result<void> check_no_running_agent(const HostPaths& paths) {
    if (auto pid = running_agent_in_pidfile(paths))
        return fail(fmt::format("Another korvane-agent is already running (pid {}, pidfile {})", *pid,
                                pidfile_path(paths).string()));
    return {};
}

Result<void> write_pidfile(const std::filesystem::path& path) {
    // O_TRUNC keeps an older, longer pid from leaving stray digits behind, and O_CLOEXEC keeps
    // child processes from inheriting the descriptor.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    std::string text = std::to_string(::getpid()) + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    // errno is saved here because close below may overwrite it.
    int write_errno = errno;
    // A close error is reported only when the write itself worked; otherwise the write's errno
    // wins.
    if (::close(fd) != 0 && n >= 0) return fail(errno_text(errno));
    if (n < 0) return fail(errno_text(write_errno));
    // A partial write fails rather than being retried.
    if (static_cast<std::size_t>(n) != text.size()) return fail("short write");
    return {};
}

void remove_pidfile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace korvane
