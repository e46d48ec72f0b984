#pragma once
// Byte-level text helpers shared by the protocol probes: UTF-8 validation and
// decoding, Unicode white space, and the escaping of names taken from packets
// before they reach a log line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvane::protocol {

using Bytes = std::span<const std::uint8_t>;

inline std::string_view as_text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(Bytes b);
inline bool is_valid_utf8(std::string_view s) {
    return is_valid_utf8(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t decode_utf8(std::string_view s, std::size_t& i);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

// Packet-borne names in log lines: control characters, DEL, C1 controls and
// bytes that are not UTF-8 become escapes; backslash is doubled so that the
// escaping cannot be forged.
void append_escaped(std::string& out, std::string_view s);
std::string escape_for_log(std::string_view s);

// Formats as the escaped text without building a string when the log line is
// filtered out.
struct Escaped {
    std::string_view text;
};

}  // namespace korvane::protocol

template <>
struct fmt::formatter<korvane::protocol::Escaped> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korvane::protocol::Escaped& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::protocol::escape_for_log(e.text), ctx);
    }
};
