#pragma once
// The command line's seam over the configuration loader: each failure comes
// back as an error value whose message is the configuration error's displayed
// form, with its own causes beneath.

#include <filesystem>

#include "config/types.hpp"
#include "util/error.hpp"

namespace korvane::cli {

Result<Config> load_config_file_checked(const std::filesystem::path& path);
Result<Config> load_config_from_env_checked();

}  // namespace korvane::cli
