#pragma once
// Byte views of packet payloads as text, and the escaping of names taken from
// packets before they reach a log line. UTF-8 and white space live in
// util/utf8 and util/text.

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
