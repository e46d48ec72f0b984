/*
 * Tags running processes in the BPF task-storage map from user space, using a pidfd as the key so
 * that the kernel resolves it to the process itself. Targets are chosen by executable identity
 * (device and inode behind /proc/PID/exe) or, after a restart, by descent from a process that is
 * already tagged. tag_running_process tags the leader and then each thread it can open a pidfd
 * for. The caller's still_same check runs only after the leader's pidfd is open.
 * tag_descendants_of_tagged builds that check from the parent pid and start time in
 * /proc/PID/stat.
 */
#include "backend/fs_lsm/proc_tag.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <bpf/bpf.h>

#include "util/unique_fd.hpp"
#include "util/number.hpp"
#include "bpf/fs_lsm_records.h"

namespace korvane::fs_lsm {

namespace {

// Thread pidfds (Linux 6.9); older kernels refuse the flag with EINVAL.
constexpr unsigned PIDFD_THREAD_FLAG = 0200;  // O_EXCL

// This is the raw syscall: on failure it returns -1 with errno set, and callers read errno right
// after.
int pidfd_open(std::uint32_t pid, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), flags));
}

template <class F>
void for_each_numeric_entry(const std::filesystem::path& dir, F f) {
    // A directory that cannot be opened yields no entries and no error. Names that do not parse as
    // a number up to UINT32_MAX are skipped.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return;
    while (dirent* ent = ::readdir(d.get())) {
        auto n = parse_unsigned(ent->d_name, UINT32_MAX);
        if (n) f(static_cast<std::uint32_t>(*n));
    }
}

}  // namespace

// stat follows symlinks, so a link is identified by its target. Paths that cannot be stat'ed are
// dropped, so the result may be shorter than paths and its indices need not line up with them.
std::vector<FileId> file_ids_of(std::span<const std::string> paths) {
    std::vector<FileId> out;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) out.push_back(FileId{st.st_dev, st.st_ino});
    }
    return out;
}

bool exe_is_one_of(std::uint32_t pid, std::span<const FileId> ids, const HostPaths& paths) {
    struct stat st {};
    auto exe = paths.proc / std::to_string(pid) / "exe";
    // stat follows the exe link to the executable. A kernel thread, an exited process or a refused
    // lookup gives false.
    if (::stat(exe.c_str(), &st) != 0) return false;
    FileId id{st.st_dev, st.st_ino};
    for (const auto& t : ids)
        if (t == id) return true;
    return false;
}

std::vector<std::uint32_t> scan_proc_for_exe_targets(std::span<const FileId> ids, const HostPaths& paths,
                                                     pid_t self) {
    std::vector<std::uint32_t> out;
    // With no ids nothing can match, so /proc is not read.
    if (ids.empty()) return out;
    for_each_numeric_entry(paths.proc, [&](std::uint32_t pid) {
        if (pid != static_cast<std::uint32_t>(self) && exe_is_one_of(pid, ids, paths)) out.push_back(pid);
    });
    return out;
}

Expected<std::size_t, std::string> tag_running_process(const bpf::MapHandle& tags, std::uint32_t tgid,
                                                       const std::function<bool()>& still_same,
                                                       const HostPaths& paths, ExistingTag existing) {
    // Keep uses BPF_NOEXIST, so an existing tag makes the update fail with EEXIST, which is
    // reported below as 0. Replace overwrites the entry with a zeroed task_tag.
    const std::uint64_t flags = existing == ExistingTag::Keep ? BPF_NOEXIST : BPF_ANY;
    UniqueFd leader(pidfd_open(tgid, 0));
    if (!leader.valid()) {
        if (errno == ESRCH || errno == EINVAL) return std::size_t{0};  // gone, or no longer a process
        return Unexpected(bpf::syscall_error_text("pidfd_open", errno));
    }
    // This check comes only after the pidfd is open, so a pid reused by another process before the
    // open is rejected here.
    if (!still_same()) return std::size_t{0};
    task_tag fresh{};
    // The map key is the pidfd number; the kernel looks up the task behind it.
    int key = leader.get();
    if (bpf_map_update_elem(tags.fd(), &key, &fresh, flags) != 0) {
        // Reaped since the pidfd was opened: its pid may belong to another
        // process now, which was never checked. Tagged already: so are its
        // threads, by their leader.
        if (errno == ENOENT || errno == ESRCH || errno == EEXIST) return std::size_t{0};
        return Unexpected(bpf::syscall_error_text("bpf_map_update_elem", errno));
    }
    std::size_t tagged = 1;
    // Cleared on the first EINVAL for the thread flag. After that the remaining threads are
    // skipped, and the leader stays tagged and counted.
    bool threads_supported = true;
    const auto task_dir = paths.proc / std::to_string(tgid) / "task";
    for_each_numeric_entry(task_dir, [&](std::uint32_t tid) {
        if (!threads_supported || tid == tgid) return;
        UniqueFd t(pidfd_open(tid, PIDFD_THREAD_FLAG));
        if (!t.valid()) {
            if (errno == EINVAL) threads_supported = false;
            return;
        }
        // Still a thread of this process (a thread id reused by another
        // process has no entry here).
        struct stat st {};
        // A failed stat means the tid is no longer listed under this process, so that thread is
        // left untagged.
        if (::stat((task_dir / std::to_string(tid)).c_str(), &st) != 0) return;
        int k = t.get();
        // A failed thread update is not an error; it only leaves the count lower.
        if (bpf_map_update_elem(tags.fd(), &k, &fresh, flags) == 0) ++tagged;
    });
    return tagged;
}

// Fields are numbered as in parse_stat_starttime, but only space and newline separate them. Field
// 2 after the last ')' is ppid (field 4 of the line) and field 20 is starttime (field 22). An
// empty field ends the parse with nullopt.
std::optional<StatIds> parse_stat_ids(std::string_view line) {
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    StatIds ids;
    std::size_t field = 0, i = 0;
    bool have_ppid = false;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j == i) break;
        ++field;  // field 1 here is the state (field 3 of the line)
        auto piece = rest.substr(i, j - i);
        if (field == 2) {
            auto v = parse_unsigned(piece, UINT32_MAX);
            if (!v) return std::nullopt;
            ids.ppid = static_cast<std::uint32_t>(*v);
            have_ppid = true;
        } else if (field == 20) {
            auto v = parse_unsigned(piece);
            if (!v || !have_ppid) return std::nullopt;
            ids.starttime = *v;
            return ids;
        }
        i = j;
    }
    return std::nullopt;
}

namespace {

std::optional<StatIds> read_stat_ids(const HostPaths& paths, std::uint32_t pid) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((paths.proc / std::to_string(pid) / "stat").c_str(), "rb"),
                                            &std::fclose);
    if (!f) return std::nullopt;
    // A single fread of at most 1024 bytes; the parse sees only what fits in that buffer.
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    return parse_stat_ids(std::string_view(buf, n));
}

}  // namespace

Expected<std::size_t, std::string> tag_descendants_of_tagged(const bpf::MapHandle& tags, const HostPaths& paths,
                                                             pid_t self) {
    std::unordered_map<std::uint32_t, StatIds> procs;
    // One snapshot of pid to (ppid, starttime) is taken here. Every later ancestor walk uses this
    // snapshot, not live /proc.
    for_each_numeric_entry(paths.proc, [&](std::uint32_t pid) {
        if (auto ids = read_stat_ids(paths, pid)) procs.emplace(pid, *ids);
    });
    std::unordered_set<std::uint32_t> tagged;
    // A process counts as tagged only when its pidfd opens and the map holds an entry for it.
    for (const auto& [pid, ids] : procs) {
        UniqueFd fd(pidfd_open(pid, 0));
        if (!fd.valid()) continue;
        task_tag v{};
        int key = fd.get();
        if (bpf_map_lookup_elem(tags.fd(), &key, &v) == 0) tagged.insert(pid);
    }
    std::size_t count = 0;
    for (const auto& [pid, ids] : procs) {
        if (tagged.count(pid) || pid == static_cast<std::uint32_t>(self)) continue;
        bool below_tagged = false;
        std::uint32_t up = ids.ppid;
        // The walk stops at pid 0 or 1, at an ancestor missing from the snapshot, or after as many
        // steps as there are processes, which also ends a cycle of parent links. Example: 100 is
        // tagged, 200 is a child of 100 and 300 a child of 200. From 300 the walk visits 200, then
        // 100, and finds the tag.
        for (std::size_t depth = 0; up > 1 && depth < procs.size(); ++depth) {
            if (tagged.count(up)) {
                below_tagged = true;
                break;
            }
            auto it = procs.find(up);
            if (it == procs.end()) break;
            up = it->second.ppid;
        }
        if (!below_tagged) continue;
        // Still the process walked above, with the same parent.
        auto same = [&, pid = pid, ids = ids] {
            auto now = read_stat_ids(paths, pid);
            return now && now->ppid == ids.ppid && now->starttime == ids.starttime;
        };
        auto r = tag_running_process(tags, pid, same, paths);
        // The first error ends the pass. Processes tagged before it stay tagged but are not
        // counted in any result.
        if (!r) return Unexpected(r.error());
        if (*r) ++count;
    }
    return count;
}

}  // namespace korvane::fs_lsm
