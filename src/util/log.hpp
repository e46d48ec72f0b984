#pragma once
// One logger per module, named "korvane_agent::<module>" (the log target).
// Loggers share the sinks installed by logging set-up; before set-up (and in
// commands that never set it up) they write nothing. Loggers created before
// set-up receive the sink and level when it happens.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace korvane::log {

// module: e.g. "backend::nfqueue", "korvane_client"; the logger's name gets
// the "korvane_agent::" prefix. get_exact takes the whole target ("fs_lsm"
// for the file-access per-event lines); root() is "korvane_agent".
std::shared_ptr<spdlog::logger> get(std::string_view module);
std::shared_ptr<spdlog::logger> get_exact(std::string_view target);
std::shared_ptr<spdlog::logger> root();

enum class Level { Trace, Debug, Info, Warn, Error };

// Level text as given by --log-level or the configuration: 1..5 (one optional
// leading '+') or the words error/warn/info/debug/trace in any ASCII case;
// anything else is info.
Level parse_level(std::string_view text);
spdlog::level::level_enum to_spdlog(Level level);

// Colour unless NO_COLOR holds a non-empty UTF-8 value.
bool color_from_env();

// The line format: RFC 3339 UTC time with microseconds, the level five wide,
// the message. Coloured: time dimmed, level in its colour.
std::unique_ptr<spdlog::formatter> make_line_formatter(bool color);

// Silences spdlog's own default logger until set-up; call first in main.
void init_silent();

// Process-wide set-up: every logger (existing and future, the default logger
// included) writes lines at `level` and above to standard output.
void setup(Level level, bool color);

// Same, to the given sink (tests). reset() returns to writing nothing.
void install(std::shared_ptr<spdlog::sinks::sink> sink, Level level, bool color);
void reset();

void flush();

}  // namespace korvane::log
