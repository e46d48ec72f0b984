#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/env.hpp"
#include "config/migrate.hpp"
#include "config/reader.hpp"
#include "config/text.hpp"

namespace korvane {

namespace {

// The whole file, or the operating system's error text.
Expected<std::string, std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(std::string(std::strerror(errno)));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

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
    if (!text) return Unexpected(ConfigError::read(std::move(text).error()));
    if (!config_text::is_valid_utf8(*text)) return Unexpected(ConfigError::read("stream did not contain valid UTF-8"));
    return parse_config_str(*text, env);
}

ConfigResult<Config> parse_config_str(std::string_view text) { return parse_config_str(text, process_env()); }

ConfigResult<Config> parse_config_str(std::string_view text, const EnvLookup& env) {
    auto config = read_config_text(text);
    if (!config) return Unexpected(ConfigError::parse(std::move(config).error()));
    config_env::apply_overrides(*config, env);
    if (migrate_deprecated_targeting(*config)) write_deprecation_warning();
    if (auto ok = validate_config(*config); !ok) return Unexpected(std::move(ok).error());
    return std::move(*config);
}

}  // namespace korvane
