#pragma once
// One logger per module, named "korvane_agent::<module>" (the log target).
// Loggers share the sinks installed by logging set-up; before set-up (and in
// commands that never set it up) they write nothing.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace korvane::log {

// module: e.g. "backend::nfqueue", "korvane_client". A name that already
// carries no "korvane_agent" prefix is given one; "fs_lsm" per-event lines use
// logger_exact("fs_lsm").
std::shared_ptr<spdlog::logger> get(std::string_view module);
std::shared_ptr<spdlog::logger> get_exact(std::string_view target);

}  // namespace korvane::log
