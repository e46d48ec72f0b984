#include "protocol/ftp.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

// Stand-in for any upper-cased character outside ASCII: it matches no
// command letter and no separator.
constexpr char kOther = '\x80';

// Appends the upper-case form of one code point, as far as it matters for a
// comparison with ASCII words: ASCII letters, the few non-ASCII letters whose
// upper case contains ASCII letters (dotless i, long s, sharp s, the Latin
// ligatures and the letters with a combining mark in their upper case), and
// kOther for everything else outside ASCII.
int upper_ascii(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = (cp >= 'a' && cp <= 'z') ? static_cast<char>(cp - 32) : static_cast<char>(cp);
        return 1;
    }
    auto put = [&](std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) out[i] = s[i];
        return static_cast<int>(s.size());
    };
    switch (cp) {
        case 0x0131: return put("I");                      // dotless i
        case 0x017F: return put("S");                      // long s
        case 0x00DF: return put("SS");                     // sharp s
        case 0x0149: return put(std::string_view("\x80N", 2));  // n preceded by apostrophe
        case 0x01F0: return put(std::string_view("J\x80", 2));  // j with caron
        case 0x1E96: return put(std::string_view("H\x80", 2));
        case 0x1E97: return put(std::string_view("T\x80", 2));
        case 0x1E98: return put(std::string_view("W\x80", 2));
        case 0x1E99: return put(std::string_view("Y\x80", 2));
        case 0x1E9A: return put(std::string_view("A\x80", 2));
        case 0xFB00: return put("FF");
        case 0xFB01: return put("FI");
        case 0xFB02: return put("FL");
        case 0xFB03: return put("FFI");
        case 0xFB04: return put("FFL");
        case 0xFB05: return put("ST");
        case 0xFB06: return put("ST");
        default: out[0] = kOther; return 1;
    }
}

}  // namespace

bool is_ftp_command(Bytes payload) {
    if (!utf8::is_valid(payload)) return false;
    const std::string_view text = as_text(payload);
    // The longest match needs a 4-letter word plus CR LF: 6 upper-cased units.
    constexpr std::size_t kNeed = 6;
    char up[kNeed + 3];
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size() && n < kNeed) n += upper_ascii(utf8::decode(text, i), up + n);
    const bool complete = i >= text.size();  // up[0..n) is the whole upper-cased text
    const std::string_view u(up, n);
    for (auto word : FTP_COMMANDS) {
        if (!u.starts_with(word)) continue;
        const std::string_view rest = u.substr(word.size());
        if (rest.empty()) {
            if (complete) return true;
            continue;
        }
        if (rest[0] == ' ' || rest.starts_with("\r\n")) return true;
    }
    return false;
}

}  // namespace korvane::protocol
