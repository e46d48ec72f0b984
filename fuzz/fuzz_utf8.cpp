// The UTF-8 decoder (with its ASCII fast path) against a plain reference, and
// the text helpers built on it.
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/debug_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

using namespace korvane;

namespace {

// Reference: decode by the bit patterns, then refuse overlong forms,
// surrogates and values above U+10FFFF. Length 0 when invalid.
std::size_t ref_len(std::string_view s, std::size_t i, char32_t& cp) {
    // Callers guarantee i < s.size(). Lead bytes 80–BF and F8–FF match no pattern and give 0.
    // Example: E2 82 AC takes the three-byte branch with cp = 2, then 82 makes 0x82 and AC makes
    // 0x20AC, which is at least 0x800, so it returns 3.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) return cp = b0, 1;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return 0;
    // A sequence cut off by the end of s is invalid, and nothing past s is read.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms decode below min. For example, C0 80 gives 0, which is under 0x80, so it is
    // refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// An empty string is valid.
bool ref_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t n = ref_len(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    const bool valid = ref_valid(s);
    // Every alignment of the eight-byte fast path.
    for (std::size_t off = 0; off < 8 && off <= size; ++off) require(utf8::is_valid(s.substr(off)) == ref_valid(s.substr(off)));

    std::size_t chars = 0;
    // Every index is checked, including positions inside a sequence, where both sides must report
    // 0.
    for (std::size_t i = 0; i < size; ++i) {
        char32_t want;
        const std::size_t n = ref_len(s, i, want);
        require(utf8::sequence_length(s, i) == n);
        if (n == 0) continue;
        std::size_t j = i;
        require(utf8::decode(s, j) == want && j == i + n);
    }
    if (valid) {
        // Counts characters by decoding from the start, relying on decode to advance i over each
        // sequence.
        for (std::size_t i = 0; i < size; ++chars) (void)utf8::decode(s, i);
        require(utf8::count_chars(s) == chars);
        require(utf8::first_chars(s, chars) == s);
        const auto t = trim_unicode_space(s);
        require(t.empty() || (t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size()));
        require(utf8::is_valid(debug_quote(s, QuoteStyle::NonPrinting)));
    }

    // Both replacement modes must yield valid UTF-8 and must leave the input unchanged exactly
    // when it was already valid.
    for (auto how : {utf8::Replace::MaximalSubpart, utf8::Replace::EachByte}) {
        const std::string l = utf8::lossy(s, how);
        require(utf8::is_valid(l));
        require((l == s) == valid);
    }
    // The quotes surround even an empty or invalid input.
    const auto q = debug_quote(s, QuoteStyle::NonPrinting);
    require(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    return 0;
}
