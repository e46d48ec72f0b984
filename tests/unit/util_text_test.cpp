/*
 * Unit tests for the text helpers: strict UTF-8 validation and lossy repair, debug quoting in two
 * styles, ASCII and Unicode trimming and case folding, whole-file reading with errno results,
 * bounded unsigned parsing with fixed error texts, OS error messages, and the temporary host tree
 * other tests build on. Most cases are tables walked in a loop, and each failure message carries
 * its input so the failing row can be found. The file-reading and TempHost tests work inside a
 * throwaway directory tree that is deleted when its TempHost goes out of scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_host.hpp"
#include "util/debug_quote.hpp"
#include "util/host_paths.hpp"
#include "util/number.hpp"
#include "util/os_error.hpp"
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
        // Prefixing 0 to 9 ASCII bytes makes the sequence under test start at ten different
        // offsets, and the ASCII tail follows it. A scan that skips ASCII in blocks must therefore
        // still give the sequence to the strict check at every alignment, neither skipping it nor
        // splitting it.
        for (std::size_t pad = 0; pad <= 9; ++pad) {
            const std::string s = std::string(pad, 'a') + std::string(c.bytes) + "tail";
            // The message prints the pad and a quoted form of the bytes, so a failure names both
            // the alignment and the case.
            EXPECT_EQ(utf8::is_valid(s), c.valid) << pad << " " << debug_quote(c.bytes);
        }
    }
}

TEST(Utf8, LossyReplacesMaximalSubpartsOrEachByte) {
    using R = utf8::Replace;
    // The replacement character that each rejected run or byte turns into.
    const std::string rep = "\xEF\xBF\xBD";
    // MaximalSubpart replaces an incomplete but so-far valid prefix with one replacement
    // character. EachByte replaces every bad byte, so the same two-byte prefix gives one or two
    // replacements before the A.
    EXPECT_EQ(utf8::lossy("\xE2\x82" "A", R::MaximalSubpart), rep + "A");
    EXPECT_EQ(utf8::lossy("\xE2\x82" "A", R::EachByte), rep + rep + "A");
    EXPECT_EQ(utf8::lossy("\xF0\x9F\x98", R::MaximalSubpart), rep);
    EXPECT_EQ(utf8::lossy("\xED\xA0\x80", R::MaximalSubpart), rep + rep + rep);  // a surrogate has no valid prefix
    // Valid input comes back byte for byte, in this case mixing ASCII with a two-byte character.
    EXPECT_EQ(utf8::lossy("ok\xC3\xA9", R::EachByte), "ok\xC3\xA9");
}

TEST(DebugQuote, ControlsOrNonPrintingCharacters) {
    struct Case {
        std::string_view in, controls, non_printing;
    };
    // Each row gives the input, the expected default result and the expected NonPrinting result.
    // Both styles wrap the text in double quotes and backslash-escape quotes and backslashes.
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
        // The one-argument call is checked against the controls column. The styles differ only for
        // invisible or stray characters.
        EXPECT_EQ(debug_quote(c.in), c.controls);
        EXPECT_EQ(debug_quote(c.in, QuoteStyle::NonPrinting), c.non_printing);
    }
}

TEST(Text, TrimAndLowerCase) {
    // All six ASCII white-space bytes are stripped from both ends, including the trailing newline.
    EXPECT_EQ(trim_ascii_space(" \t\v\f\r\n 6.1.0\n"), "6.1.0");
    EXPECT_EQ(trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
    // The Unicode variant also strips non-ASCII spaces at either end.
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 host\xC2\xA0"), "host");
    // By default only A to Z change, and every non-ASCII byte is kept as it is.
    EXPECT_EQ(lower_ascii("NFQueue \xC3\x89 \xE2\x84\xAA"), "nfqueue \xC3\x89 \xE2\x84\xAA");
    // With KelvinSign::AsK, the three-byte sequence that stayed unchanged above becomes k, so the
    // result reads block.
    EXPECT_EQ(lower_ascii("BLOC\xE2\x84\xAA", KelvinSign::AsK), "block");
    EXPECT_TRUE(iequals_ascii("Allow", "aLLOW"));
    // Lengths must match, so a trailing space makes the strings unequal rather than being ignored.
    EXPECT_FALSE(iequals_ascii("allow", "allow "));
}

TEST(ReadFile, WholeFileOrErrno) {
    const test::TempHost host;
    const auto& dir = host.root();
    // The 200000 bytes with a NUL in the middle check that the read is neither cut short at some
    // buffer size nor stopped at a zero byte. The comparison covers every byte.
    std::string big(200000, 'x');
    big[123456] = '\0';
    host.write("proc/sys/kernel/osrelease", big);
    // read_proc resolves the relative path under the host's proc folder, which is where write put
    // the file.
    auto text = host.paths().read_proc("sys/kernel/osrelease");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, big);
    // Failures come back as an errno value rather than as text: ENOENT for a missing path.
    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
    // Reading a directory fails with EISDIR instead of returning an empty string.
    auto is_dir = read_file(dir);
    ASSERT_FALSE(is_dir.has_value());
    EXPECT_EQ(is_dir.error(), EISDIR);
}

TEST(ParseUnsigned, DigitsWithOnePlusUpToTheLimit) {
    struct Case {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
        const char* error;
    };
    // Rows give the text, the upper limit, the value or none, and the error text. Input must be
    // digits with at most one leading plus, leading zeros are allowed, and values above max are
    // rejected.
    const Case cases[] = {
        {"0", UINT64_MAX, 0, ""},
        {"+42", UINT64_MAX, 42, ""},
        {"007", 10, 7, ""},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
        {"18446744073709551616", UINT64_MAX, {}, "number too large to fit in target type"},
        {"4294967295", UINT32_MAX, UINT32_MAX, ""},
        {"4294967296", UINT32_MAX, {}, "number too large to fit in target type"},
        {"", UINT64_MAX, {}, "cannot parse integer from empty string"},
        {"+", UINT64_MAX, {}, "invalid digit found in string"},
        {"++1", UINT64_MAX, {}, "invalid digit found in string"},
        {"-1", UINT64_MAX, {}, "invalid digit found in string"},
        {" 1", UINT64_MAX, {}, "invalid digit found in string"},
        {"1\n", UINT64_MAX, {}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // Puts the input text into any failure message raised in this iteration.
        SCOPED_TRACE(c.text);
        const auto r = parse_unsigned(c.text, c.max);
        // ASSERT stops the row before either an empty result or an empty expected value is
        // dereferenced.
        ASSERT_EQ(r.has_value(), c.value.has_value());
        if (r) EXPECT_EQ(*r, *c.value);
        else EXPECT_EQ(r.error(), c.error);
    }
}

TEST(OsErrorText, SystemTextAndPositiveNumber) {
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    // errno_text uses the magnitude, so a negated errno gives the same text.
    EXPECT_EQ(errno_text(-ENOENT), "No such file or directory");
    // os_error_text adds the positive number after the system text, also when the argument is
    // negative.
    EXPECT_EQ(os_error_text(-E2BIG), "Argument list too long (os error 7)");
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

TEST(TempHost, RootsBelowOneFolderThatGoesWithIt) {
    std::filesystem::path root;
    {
        const test::TempHost host;
        root = host.root();
        // paths() maps each system folder to a folder of the same name under the root.
        EXPECT_EQ(host.paths().proc, root / "proc");
        EXPECT_EQ(host.paths().etc, root / "etc");
        host.write("sys/kernel/x", "y");
        // sys_file resolves relative to the sys folder, so it finds the file that write just put
        // there.
        EXPECT_EQ(read_file(host.paths().sys_file("kernel/x")).value(), "y");
    }
    // The whole root is deleted with the TempHost, so tests leave nothing behind.
    EXPECT_FALSE(std::filesystem::exists(root));
}
