#pragma once
// Unsigned decimal numbers as the agent reads them from the environment, the
// command line and the host's files: one optional leading '+', then ASCII
// digits only, no value above the caller's limit.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace korvane {

// The error says why, in the words the file-access messages show:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX);

}  // namespace korvane
