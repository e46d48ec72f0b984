#pragma once
// Invariants the fuzzers hold the parsers to, beyond what the sanitizers see.

#include <cstddef>
#include <cstdint>
#include <string_view>

inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

// A view returned by a parser lies inside the input.
inline void require_inside(const void* p, std::size_t n, const std::uint8_t* data, std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (n == 0) return;
    require(b >= data && b + n <= data + size);
}
