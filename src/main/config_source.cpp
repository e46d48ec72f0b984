/*
 * Wraps the two configuration loaders, turning their own error type into the general Error through
 * to_error, while a loaded Config passes through unchanged.
 */
#include "main/config_source.hpp"

#include "config/load.hpp"

namespace korvane::cli {

Result<Config> load_config_file_checked(const std::filesystem::path& path) {
    auto r = load_config_file(path.native());
    if (!r) return fail(r.error().to_error());
    return std::move(r).value();
}

Result<Config> load_config_from_env_checked() {
    auto r = load_config_from_env();
    if (!r) return fail(r.error().to_error());
    return std::move(r).value();
}

}  // namespace korvane::cli
