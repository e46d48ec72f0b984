/*
 * Masks the trust-store hook folders with empty read-only tmpfs mounts, and records lstat metadata
 * for every path under a set of host roots. Two snapshots, taken before and after a test, are then
 * compared by path to list what was added, removed or changed.
 */
#include "support/host_guard.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

const char* const kTrustStoreHookDirs[] = {"/etc/ca-certificates/update.d"};

// lstat describes a symlink itself, not its target. The octal mode includes the file type bits, so
// a type change also shows up as a change.
std::string describe(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("mode {:o} owner {}:{} size {} inode {} mtime {}.{:09} ctime {}.{:09}", st.st_mode, st.st_uid,
                       st.st_gid, st.st_size, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec);
}

}  // namespace

std::string mask_trust_store_hooks() {
    // Folders that do not exist are skipped. The first failure returns at once and leaves any
    // masks already mounted in place.
    for (const char* dir : kTrustStoreHookDirs) {
        if (!fs::is_directory(dir)) continue;
        if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0)
            return fmt::format("masking {}: {}", dir, errno_text(errno));
        // Remounts the new tmpfs read-only, so any write a hook tries inside the mask fails.
        if (::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            return fmt::format("making the mask of {} read-only: {}", dir, errno_text(errno));
        // The folder must now look empty from this thread; otherwise the original contents are
        // still visible.
        if (!fs::is_empty(dir)) return fmt::format("mask over {} not in effect", dir);
    }
    return {};
}

HostSnapshot HostSnapshot::take() {
    return take({"/etc/ssl/certs", "/etc/ca-certificates", "/etc/ca-certificates.conf", "/etc/pki/ca-trust",
                 "/usr/local/share/ca-certificates", "/usr/share/ca-certificates", "/etc/korvane",
                 "/run/korvane-agent.pid", "/var/lib/dpkg", "/var/lib/ca-certificates-java"});
}

// Each root is recorded even when missing. symlink_status keeps a symlinked root from being
// walked. The iterator does not follow directory symlinks, skips unreadable directories and ends
// quietly at its first error.
HostSnapshot HostSnapshot::take(const std::vector<fs::path>& roots) {
    HostSnapshot s;
    for (const auto& root : roots) {
        s.entries_[root.string()] = describe(root);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            s.entries_[it->path().string()] = describe(it->path());
    }
    return s;
}

// A path present in both snapshots with different text is "changed". For example, a missing
// /etc/korvane that later appears goes from "missing" to "mode …". Lines come in path order:
// additions and changes first, then removals.
std::vector<std::string> HostSnapshot::changes_since(const HostSnapshot& before) const {
    std::vector<std::string> out;
    for (const auto& [path, now] : entries_) {
        auto it = before.entries_.find(path);
        if (it == before.entries_.end()) out.push_back("added " + path + ": " + now);
        else if (it->second != now) out.push_back("changed " + path + ": " + it->second + " -> " + now);
    }
    for (const auto& [path, was] : before.entries_)
        if (!entries_.count(path)) out.push_back("removed " + path + ": " + was);
    return out;
}

}  // namespace korvane::test
