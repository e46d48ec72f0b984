#pragma once
// Reading TOML text into the configuration model: kinds, ranges, defaults and
// the failure texts. No environment, migration or validation here.

#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/expected.hpp"

namespace korvane {

// On failure the text is the reader's report: where the failing value stands
// (line, column, the source line) followed by the message.
Expected<Config, std::string> read_config_text(std::string_view text);

}  // namespace korvane
