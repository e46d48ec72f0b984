#include "protocol/text.hpp"

#include "util/utf8.hpp"

namespace korvane::protocol {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    auto esc_byte = [&](std::uint8_t c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    };
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) esc_byte(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A length of zero is taken as a byte starting no valid sequence: only that byte is
        // escaped and the scan resumes at the next one.
        std::size_t l = utf8::sequence_length(s, i);
        if (l == 0) {
            esc_byte(c);
            ++i;
            continue;
        }
        std::size_t j = i;
        char32_t cp = utf8::decode(s, j);
        // C1 controls, bidirectional overrides and isolates can disguise a
        // name in a terminal; show them as code points.
        if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
            cp == 0x200E || cp == 0x200F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(s.substr(i, l));
        }
        i += l;
    }
}

std::string escape_for_log(std::string_view s) {
    std::string out;
    // The input size is a lower bound, since each byte yields at least one output byte.
    out.reserve(s.size());
    append_escaped(out, s);
    return out;
}

}  // namespace korvane::protocol
