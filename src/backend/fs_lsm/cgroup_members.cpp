/*
 * Walks each given cgroup directory tree, reads the pids listed in every cgroup.procs, and records
 * each pid's start time so that it can be checked again at tagging. cgroup_members builds this
 * deduplicated list. tag_cgroup_members then passes each member to tag_running_process, together
 * with a check that the pid still has the start time recorded for it.
 */
#include "backend/fs_lsm/cgroup_members.hpp"

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "backend/fs_lsm/proc_tag.hpp"
#include "util/number.hpp"

namespace korvane::fs_lsm {

namespace {

namespace fs = std::filesystem;

// Pids of one cgroup.procs file, one decimal a line.
template <class F>
void for_each_listed_pid(const fs::path& procs, const F& f) {
    auto text = read_file(procs);
    // A cgroup.procs file that cannot be read contributes no pids.
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        auto line = rest.substr(0, eol);
        // A last line without a newline is still parsed, and lines that parse_unsigned rejects are
        // skipped.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (auto pid = parse_unsigned(line, UINT32_MAX)) f(static_cast<std::uint32_t>(*pid));
    }
}

// dir and every directory below it (symbolic links not followed). A cgroup
// removed during the walk ends only its own branch.
template <class F>
void for_each_cgroup_below(const fs::path& dir, const F& f) {
    f(dir);
    std::error_code ec;
    // Iteration stops at the first error, such as the directory vanishing, but the cgroups already
    // visited keep their pids.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // kind absorbs the errors of both checks, and an entry whose type cannot be read counts as
        // not a directory.
        if (it->is_directory(kind) && !it->is_symlink(kind)) for_each_cgroup_below(it->path(), f);
    }
}

}  // namespace

std::vector<ProcTarget> cgroup_members(std::span<const std::string> dirs, std::uint64_t user_hz,
                                       const HostPaths& paths, pid_t self) {
    std::vector<ProcTarget> out;
    std::unordered_set<std::uint32_t> seen;
    auto take = [&](std::uint32_t pid) {
        // seen records the pid before its start time is read. A pid listed in several cgroups is
        // therefore looked up only once, even when that one read failed.
        if (pid == static_cast<std::uint32_t>(self) || !seen.insert(pid).second) return;
        if (auto ns = proc_start_ns(pid, user_hz, paths)) out.push_back(ProcTarget{*ns, pid});
    };
    for (const auto& dir : dirs)
        for_each_cgroup_below(dir, [&](const fs::path& cg) { for_each_listed_pid(cg / "cgroup.procs", take); });
    return out;
}

Expected<std::size_t, std::string> tag_cgroup_members(const MemberTagging& with, std::span<const std::string> dirs,
                                                      pid_t self) {
    std::size_t count = 0;
    for (const auto& m : cgroup_members(dirs, with.user_hz, with.host, self)) {
        // Rechecked at tagging time, because a different start time means the pid now belongs to
        // another process.
        auto same = [&] { return proc_start_ns(m.tgid, with.user_hz, with.host) == m.start_ns; };
        auto r = tag_running_process(with.tags, m.tgid, same, with.host, ExistingTag::Keep);
        // The first tagging error ends the whole run; the processes tagged before it keep their
        // tags.
        if (!r) return Unexpected(r.error());
        if (*r) ++count;
    }
    return count;
}

}  // namespace korvane::fs_lsm
