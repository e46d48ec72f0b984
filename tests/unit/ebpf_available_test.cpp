/*
 * Checks that eBPF counts as available only when the fake host has both a sys/fs/bpf directory and
 * a kernel release string that parses to a new enough version, and checks the UTF-8 helpers that
 * handle such text. Each case builds its own temporary root, so the paths handed to
 * is_ebpf_available point only at files the test wrote.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/mod/ebpf_available.hpp"
#include "support/temp_host.hpp"
#include "util/utf8.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Writes relative to the temporary root: osrelease stores the raw release text, and bpffs creates
// the bpf mount directory as an empty directory.
struct FakeHost : test::TempHost {
    void osrelease(const std::string& text) { write("proc/sys/kernel/osrelease", text); }
    void bpffs() { mkdir("sys/fs/bpf"); }
};

}  // namespace

TEST(IsEbpfAvailable, KernelVersionAndBpfFs) {
    struct Case {
        const char* osrelease;
        bool expected;
    } cases[] = {
        {"6.1.0-18-amd64\n", true}, {"5.10.0\n", true},    {"4.19.0-25\n", false}, {"+5.4\n", true},
        {"5\n", false /* untrimmed field "5\n" is no number */}, {" 6.1\n", false}, {".1\n", false},
        {"99999999999.1\n", false}, {"-6.1\n", false},       {"6.1\xff\n", false /* not UTF-8 */},
    };
    // A fresh host per case keeps one case's osrelease file from leaking into the next.
    for (const auto& c : cases) {
        FakeHost h;
        h.bpffs();
        h.osrelease(c.osrelease);
        EXPECT_EQ(is_ebpf_available(h.paths()), c.expected) << c.osrelease;
    }
    // Each of these two hosts lacks one of the two inputs, which shows that neither the directory
    // nor the release text is enough on its own.
    FakeHost no_bpffs;
    no_bpffs.osrelease("6.1.0\n");
    EXPECT_FALSE(is_ebpf_available(no_bpffs.paths()));
    FakeHost no_release;
    no_release.bpffs();
    EXPECT_FALSE(is_ebpf_available(no_release.paths()));
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
    EXPECT_EQ(utf8::lossy("plain"), "plain");
    // The single invalid byte 0xFF becomes one U+FFFD (EF BF BD), and the bytes around it stay as
    // they are.
    EXPECT_EQ(utf8::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");  // truncated sequence: one replacement
    // E0 may only be followed by A0..BF, so 80 is not part of the sequence and each byte gets its
    // own replacement.
    EXPECT_EQ(utf8::lossy("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(utf8::is_valid("\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // surrogate
    // The count is in characters, not bytes: two two-byte characters give four bytes, and the x is
    // left out.
    EXPECT_EQ(utf8::first_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(utf8::count_chars("\xC3\xA9x"), 2u);
}
