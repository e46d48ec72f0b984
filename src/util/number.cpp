/*
 * parse_unsigned reads one optional '+' and ASCII digits, and checks the limit before each
 * multiply.
 */
#include "util/number.hpp"

namespace korvane {

Expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (s.empty()) return Unexpected(std::string("cannot parse integer from empty string"));
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return Unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return Unexpected(std::string("invalid digit found in string"));
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests v*10+d <= max without overflow: with max 255, v 25 and d 6, (255-6)/10 = 24 < 25,
        // so "256" fails.
        if (v > (max - d) / 10) return Unexpected(std::string("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return v;
}

}  // namespace korvane
