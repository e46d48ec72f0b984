/*
 * Turns a file or TOML text into a validated Config. load_config_file reads the file, rejects text
 * that is not UTF-8 as a read error and passes it on. parse_config_str reads the text, applies
 * environment overrides, then migrates the deprecated targeting lists, and validates last, so
 * overridden and migrated values are checked too. The overloads without an EnvLookup use the
 * process environment.
 */
#include "config/load.hpp"

#include <cstdio>

#include "config/env.hpp"
#include "config/migrate.hpp"
#include "config/reader.hpp"
#include "util/host_paths.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace korvane {

namespace {

// Written once per parse that migrated anything.
void write_deprecation_warning() {
    // Straight to standard error: logging may not be set up yet.
    std::string line(DEPRECATED_TARGETING_WARNING);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

ConfigResult<Config> load_config_file(const std::string& path) { return load_config_file(path, process_env()); }

ConfigResult<Config> load_config_file(const std::string& path, const EnvLookup& env) {
    auto text = read_file(path);
    // The operating system's error text becomes the detail of a Read error.
    if (!text) return Unexpected(ConfigError::read(errno_text(text.error())));
    if (!utf8::is_valid(*text)) return Unexpected(ConfigError::read("stream did not contain valid UTF-8"));
    return parse_config_str(*text, env);
}

ConfigResult<Config> parse_config_str(std::string_view text) { return parse_config_str(text, process_env()); }

ConfigResult<Config> parse_config_str(std::string_view text, const EnvLookup& env) {
    auto config = read_config_text(text);
    if (!config) return Unexpected(ConfigError::parse(std::move(config).error()));
    config_env::apply_overrides(*config, env);
    // Overrides come before migration, and migration before validation, so validation sees the
    // final lists.
    if (migrate_deprecated_targeting(*config)) write_deprecation_warning();
    if (auto ok = validate_config(*config); !ok) return Unexpected(std::move(ok).error());
    return std::move(*config);
}

}  // namespace korvane
