/*
 * Checks configured command-line patterns and packs them into the fixed kernel table, writes that
 * table slot by slot, formats the validation errors as text, and matches patterns in user space.
 * validate_argv_patterns produces the table that apply_argv_patterns copies unchanged into the
 * map, while argv_matches_any works on the raw strings.
 */
#include "backend/fs_lsm/argv_pattern.hpp"

#include <cstring>

#include <fmt/format.h>

#include "backend/fs_lsm/io_error.hpp"

namespace korvane::fs_lsm {

std::string fmt_argv_pattern_error(const ArgvPatternError& e) {
    switch (e.kind) {
        case ArgvPatternError::Kind::Empty: return "argv pattern is empty (would match every exec)";
        case ArgvPatternError::Kind::TooShort:
            return fmt::format("argv pattern {} is {} bytes, minimum is {}", debug_quote(e.pattern), e.length, e.bound);
        case ArgvPatternError::Kind::TooLong:
            return fmt::format("argv pattern {} is {} bytes, maximum is {}", debug_quote(e.pattern), e.length, e.bound);
        case ArgvPatternError::Kind::TooMany:
            return fmt::format("too many argv patterns: {} configured, max is {}", e.length, e.bound);
    }
    return "argv pattern error";
}

Expected<ArgvPatternTable, ArgvPatternError> validate_argv_patterns(std::span<const std::string> patterns) {
    using K = ArgvPatternError::Kind;
    // The count is checked before any single pattern, so 17 patterns fail as TooMany even when one
    // of them is also empty.
    if (patterns.size() > ARGV_PATTERN_SLOT_COUNT)
        return Unexpected(ArgvPatternError{K::TooMany, {}, patterns.size(), ARGV_PATTERN_SLOT_COUNT});
    // Value-initialised to zeros, so unused slots and the bytes after each pattern stay zero.
    ArgvPatternTable table{};
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string& p = patterns[i];
        if (p.empty()) return Unexpected(ArgvPatternError{K::Empty, {}, 0, 0});
        if (p.size() < ARGV_PATTERN_MIN)
            return Unexpected(ArgvPatternError{K::TooShort, p, p.size(), ARGV_PATTERN_MIN});
        if (p.size() > ARGV_PATTERN_MAX)
            return Unexpected(ArgvPatternError{K::TooLong, p, p.size(), ARGV_PATTERN_MAX});
        // Each slot is one length byte followed by up to 63 pattern bytes, so slot 2 starts at
        // byte 128, and a 63-byte pattern fills its slot exactly with no terminating NUL.
        std::uint8_t* slot = table.data() + i * ARGV_PATTERN_SLOT_SIZE;
        slot[0] = static_cast<std::uint8_t>(p.size());
        std::memcpy(slot + 1, p.data(), p.size());
    }
    return table;
}

Expected<void, std::string> apply_argv_patterns(const bpf::MapHandle& map, const ArgvPatternTable& table) {
    for (std::uint32_t i = 0; i < ARGV_PATTERN_SLOT_COUNT; ++i) {
        auto r = map.update_index(i, table.data() + i * ARGV_PATTERN_SLOT_SIZE);
        if (!r) return r;
    }
    return {};
}

bool argv_matches_any(std::span<const std::string> patterns, std::string_view data) {
    if (data.empty() || patterns.empty()) return false;
    for (const auto& p : patterns) {
        // A pattern longer than the data cannot occur in it, and an empty one is skipped because
        // find would match it at offset 0.
        if (p.empty() || p.size() > data.size()) continue;
        if (data.find(p) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace korvane::fs_lsm
