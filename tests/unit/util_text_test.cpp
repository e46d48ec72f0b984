#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/debug_quote.hpp"
#include "util/host_paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

using namespace korvane;

TEST(Utf8, StrictAtEveryAlignmentOfTheAsciiFastPath) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  {"\xC0\xAF", false},        {"\xC1\xBF", false},  // overlong
        {"\xE0\x9F\xBF", false},     {"\xF0\x8F\xBF\xBF", false},                      // overlong
        {"\xED\xA0\x80", false},     {"\xED\xBF\xBF", false},                          // surrogates
        {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false},                      // above U+10FFFF
        {"\xE2\x82", false},         {"\x80", false},            {"\xFF", false},
    };
    for (const auto& c : cases) {
        for (std::size_t pad = 0; pad <= 9; ++pad) {
            const std::string s = std::string(pad, 'a') + std::string(c.bytes) + "tail";
            EXPECT_EQ(utf8::is_valid(s), c.valid) << pad << " " << debug_quote(c.bytes);
        }
    }
}

TEST(Utf8, LossyReplacesMaximalSubpartsOrEachByte) {
    using R = utf8::Replace;
    const std::string rep = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8::lossy("\xE2\x82" "A", R::MaximalSubpart), rep + "A");
    EXPECT_EQ(utf8::lossy("\xE2\x82" "A", R::EachByte), rep + rep + "A");
    EXPECT_EQ(utf8::lossy("\xF0\x9F\x98", R::MaximalSubpart), rep);
    EXPECT_EQ(utf8::lossy("\xED\xA0\x80", R::MaximalSubpart), rep + rep + rep);  // a surrogate has no valid prefix
    EXPECT_EQ(utf8::lossy("ok\xC3\xA9", R::EachByte), "ok\xC3\xA9");
}

TEST(DebugQuote, ControlsOrNonPrintingCharacters) {
    struct Case {
        std::string_view in, controls, non_printing;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {std::string_view("\0\t\r\n\x1b\x7f", 6), R"("\0\t\r\n\u{1b}\u{7f}")", R"("\0\t\r\n\u{1b}\u{7f}")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
        // NBSP, C1 control, zero-width space, combining acute, private use
        {"\xC2\xA0\xC2\x85\xE2\x80\x8B" "e\xCC\x81\xEE\x80\x80", "\"\xC2\xA0\xC2\x85\xE2\x80\x8B" "e\xCC\x81\xEE\x80\x80\"",
         R"("\u{a0}\u{85}\u{200b}e\u{301}\u{e000}")"},
        // A stray byte: kept, or shown as the code point of its value when that does not print.
        {"\xFF\x85", "\"\xFF\x85\"", "\"\xFF\\u{85}\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_quote(c.in), c.controls);
        EXPECT_EQ(debug_quote(c.in, QuoteStyle::NonPrinting), c.non_printing);
    }
}

TEST(Text, TrimAndLowerCase) {
    EXPECT_EQ(trim_ascii_space(" \t\v\f\r\n 6.1.0\n"), "6.1.0");
    EXPECT_EQ(trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 host\xC2\xA0"), "host");
    EXPECT_EQ(lower_ascii("NFQueue \xC3\x89 \xE2\x84\xAA"), "nfqueue \xC3\x89 \xE2\x84\xAA");
    EXPECT_EQ(lower_ascii("BLOC\xE2\x84\xAA", KelvinSign::AsK), "block");
    EXPECT_TRUE(iequals_ascii("Allow", "aLLOW"));
    EXPECT_FALSE(iequals_ascii("allow", "allow "));
}

TEST(ReadFile, WholeFileOrErrno) {
    const auto dir = std::filesystem::temp_directory_path() / ("korvane-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "proc/sys/kernel");
    std::string big(200000, 'x');
    big[123456] = '\0';
    std::ofstream(dir / "proc/sys/kernel/osrelease", std::ios::binary) << big;
    HostPaths paths;
    paths.proc = dir / "proc";
    auto text = paths.read_proc("sys/kernel/osrelease");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, big);
    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
    auto is_dir = read_file(dir);
    ASSERT_FALSE(is_dir.has_value());
    EXPECT_EQ(is_dir.error(), EISDIR);
    std::filesystem::remove_all(dir);
}
