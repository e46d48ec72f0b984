/*
 * Moves the deprecated targeting lists of the fs_lsm section into the shared targeting section.
 * Binary paths are compared by components, so "/usr/bin//curl/" and "/usr/bin/curl" count as one
 * entry, while cgroups and argv patterns are compared byte for byte. An entry already present is
 * dropped rather than added twice, and every deprecated list ends empty.
 */
#include "config/migrate.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace korvane {

namespace {

// Examples: "./a//b/." gives [".", "a", "b"]; "a/./b" gives ["a", "b"]; "/" gives ["/"]; "" gives
// none. The leading "." keeps "./a" apart from "a", and ".." stays a component.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!p.empty() && p.front() == '/') {
        out.emplace_back("/");
    } else if (p == "." || p.substr(0, 2) == "./") {
        out.emplace_back(".");  // a leading "." of a relative path counts
        i = 1;
    }
    while (i < p.size()) {
        const auto slash = p.find('/', i);
        const auto part = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

template <class Eq>
void move_entries(std::vector<std::string>& from, std::vector<std::string>& to, Eq eq) {
    for (auto& entry : from) {
        // Checked against the growing target, so duplicates inside the old list also collapse to
        // their first entry.
        const bool present = std::any_of(to.begin(), to.end(), [&](const std::string& t) { return eq(t, entry); });
        if (!present) to.push_back(std::move(entry));
    }
    // Moved-from strings are left in from until this clear.
    from.clear();
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool migrate_deprecated_targeting(Config& config) {
    auto& old = config.agent.fs_lsm;
    auto& target = config.agent.targeting;
    // False when all three lists are empty, so no warning is written.
    if (old.target_binaries.empty() && old.target_cgroups.empty() && old.target_argv_patterns.empty()) return false;
    auto bytes_equal = [](const std::string& a, const std::string& b) { return a == b; };
    move_entries(old.target_binaries, target.target_binaries,
                 [](const std::string& a, const std::string& b) { return same_path(a, b); });
    move_entries(old.target_cgroups, target.target_cgroups, bytes_equal);
    move_entries(old.target_argv_patterns, target.target_argv_patterns, bytes_equal);
    return true;
}

}  // namespace korvane
