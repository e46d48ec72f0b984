/*
 * Pins the shape of the built-in allow list: 48 absolute, unique entries, all with action Allow,
 * 19 of them ending in '/', and fixed entries at the start, the end and indices 20 and 45. It also
 * checks that certain paths stay out of the list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/fs_lsm/baseline.hpp"

using namespace korvane;

TEST(SystemBaseline, ShapeOfTable) {
    auto rules = fs_lsm::system_baseline_rules();
    ASSERT_EQ(rules.size(), 48u);
    EXPECT_EQ(rules.front().first, "/lib/");
    EXPECT_EQ(rules[20].first, "/etc/ssl/");
    EXPECT_EQ(rules[45].first, "/proc/self/");
    EXPECT_EQ(rules.back().first, "/sys/fs/cgroup/");
    std::size_t prefixes = 0;
    std::set<std::string> seen;
    for (const auto& [path, action] : rules) {
        EXPECT_EQ(action, Policy::Allow) << path;
        EXPECT_EQ(path.front(), '/') << path;
        EXPECT_TRUE(seen.insert(path).second) << "duplicate " << path;
        // Here a trailing slash is what marks an entry as a directory prefix, as opposed to a
        // single path.
        if (path.back() == '/') ++prefixes;
    }
    EXPECT_EQ(prefixes, 19u);
    // Deliberately absent: program directories, the shadow file, /proc as a whole.
    for (const char* p : {"/usr/bin/", "/bin/", "/sbin/", "/usr/sbin/", "/usr/local/bin/", "/etc/shadow", "/proc/"})
        EXPECT_FALSE(seen.count(p)) << p;
}
