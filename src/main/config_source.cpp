#include "main/config_source.hpp"

namespace korvane::cli {

Result<Config> load_config_file_checked(const std::filesystem::path& path) {
    (void)path;
    return fail("configuration loader not available yet");
}

Result<Config> load_config_from_env_checked() { return fail("configuration loader not available yet"); }

}  // namespace korvane::cli
