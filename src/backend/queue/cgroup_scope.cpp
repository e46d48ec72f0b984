/*
 * Decides how the steering rules are scoped to cgroups. check_xt_cgroup tries to load xt_cgroup,
 * then requires each readable iptables match list to name "cgroup". scoped_cgroups finds the
 * cgroup v2 mount in the host's mountinfo and rewrites configured paths relative to it. Both read
 * their files and run commands through SteeringHost, and both return early when no cgroups are
 * configured.
 */
#include "backend/queue/cgroup_scope.hpp"

#include <fmt/format.h>

#include "util/host_paths.hpp"
#include "util/text.hpp"

namespace korvane::backend {

namespace {

// A line counts only when its first blank-delimited word is exactly "cgroup"; "cgroup2" does not.
// For example, "tcp\ncgroup\n" matches on its second line.
bool lists_cgroup_match(std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        size_t b = 0;
        while (b < line.size() && is_ascii_space(line[b])) ++b;
        size_t e = b;
        while (e < line.size() && !is_ascii_space(line[e])) ++e;
        if (line.substr(b, e - b) == "cgroup") return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

std::string xt_cgroup_missing_text(const std::string& path) {
    return fmt::format(
        "agent.targeting.target_cgroups is set but the xt_cgroup iptables matcher is not loaded (checked {0}).\n"
        "\n"
        "To enable:\n"
        "- `modprobe xt_cgroup` (must succeed; if the module isn't available, the kernel needs "
        "CONFIG_NETFILTER_XT_MATCH_CGROUP=y or =m)\n"
        "- Verify: `grep ^cgroup {0}`\n"
        "- Host must be unified cgroup v2: `stat -fc %T /sys/fs/cgroup` \u2192 `cgroup2fs`\n"
        "\n"
        "To run without cgroup scoping, leave target_cgroups empty in [agent.targeting].",
        path);
}

}  // namespace

Result<void> check_xt_cgroup(const std::vector<std::string>& target_cgroups, const SteeringHost& host) {
    if (target_cgroups.empty()) return {};
    (void)host.run({"modprobe", "xt_cgroup"});
    // Both the IPv4 and the IPv6 list must name the match when they can be read.
    for (const auto* path : {&host.ip_tables_matches, &host.ip6_tables_matches}) {
        auto text = read_file(*path);
        if (!text) continue;  // an unreadable list cannot tell; iptables will
        if (!lists_cgroup_match(*text)) return fail(xt_cgroup_missing_text(*path));
    }
    return {};
}

std::optional<std::string> find_cgroup2_mount(std::string_view mountinfo) {
    // "id parent major:minor root mount-point options [optional...] - fstype source super-options"
    size_t pos = 0;
    while (pos < mountinfo.size()) {
        size_t end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::string_view line = mountinfo.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        size_t dash = 0;
        // The first six fields are fixed, so the "-" separator is searched from index 6. A dash of
        // 0 means no separator was found.
        for (size_t k = 6; k < fields.size(); ++k)
            if (fields[k] == "-") {
                dash = k;
                break;
            }
        // The field after "-" is the filesystem type; cgroup v1 and other mounts are skipped, and
        // the first cgroup2 line wins.
        if (dash == 0 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
        // Mount points escape blanks and backslashes as octal (\040).
        std::string mp;
        std::string_view raw = fields[4];
        for (size_t k = 0; k < raw.size(); ++k) {
            // Three octal digits become one byte: "\040" gives 4*8+0 = 32, a space. A backslash
            // not followed by three octal digits is kept as is.
            if (raw[k] == '\\' && k + 3 < raw.size()) {
                int v = 0;
                bool ok = true;
                for (size_t d = 1; d <= 3; ++d) {
                    char c = raw[k + d];
                    if (c < '0' || c > '7') ok = false;
                    v = v * 8 + (c - '0');
                }
                if (ok) {
                    mp.push_back(static_cast<char>(v));
                    k += 3;
                    continue;
                }
            }
            mp.push_back(raw[k]);
        }
        return mp;
    }
    return std::nullopt;
}

std::vector<std::string> normalize_cgroup_paths(const std::vector<std::string>& target_cgroups,
                                                const std::optional<std::string>& cgroup2_mount) {
    std::vector<std::string> out;
    out.reserve(target_cgroups.size());
    // With no known mount the prefix is empty, and every path passes unchanged.
    std::string mount = cgroup2_mount.value_or("");
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    for (const auto& path : target_cgroups) {
        // The prefix must end at a path boundary. With mount /sys/fs/cgroup,
        // "/sys/fs/cgroup/app.slice/" becomes "app.slice" and the mount itself becomes "/".
        // "/sys/fs/cgroupx" and relative paths stay unchanged.
        if (!mount.empty() && !path.empty() && path.front() == '/' && path.compare(0, mount.size(), mount) == 0 &&
            (path.size() == mount.size() || path[mount.size()] == '/' || mount == "/")) {
            // With the mount at "/", only the leading slash is dropped.
            std::string rest = path.substr(mount == "/" ? 1 : mount.size());
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            while (!rest.empty() && rest.back() == '/') rest.pop_back();
            out.push_back(rest.empty() ? "/" : rest);
        } else {
            out.push_back(path);
        }
    }
    return out;
}

std::vector<std::string> scoped_cgroups(const std::vector<std::string>& target_cgroups, const SteeringHost& host) {
    if (target_cgroups.empty()) return {};
    std::optional<std::string> mount;
    // Unreadable mountinfo or no cgroup2 line leaves mount empty, so the paths pass through
    // unchanged.
    if (auto text = read_file(host.mountinfo)) mount = find_cgroup2_mount(*text);
    return normalize_cgroup_paths(target_cgroups, mount);
}

}  // namespace korvane::backend
