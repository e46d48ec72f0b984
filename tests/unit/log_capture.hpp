/*
 * Attaches a ring-buffer sink that holds the last 256 lines to one module's logger for as long as
 * a LogCapture lives, and sets that logger's level to debug so info and debug lines reach the
 * sink. The destructor removes that same sink and restores the earlier level. Each captured line
 * is the level name, a space and the message, and contains() matches such a line whole.
 */
#pragma once
// Captures the lines one module logger writes while the capture lives.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "util/log.hpp"

namespace korvane::testing {

class LogCapture {
public:
    // old_level_ is read from logger_ in the initializer list, which works because logger_ is
    // declared before it.
    explicit LogCapture(std::string_view module)
        : logger_(log::get(module)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
          old_level_(logger_->level()) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        // Debug lets info and debug lines through even if the module logger was set higher, while
        // trace stays filtered.
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines as "<level> <message>", e.g. "warning Script timeout ...".
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // Each stored line ends with the sink's line ending, so trailing CR and LF are stripped before
    // the exact comparison.
    bool contains(std::string_view line) const {
        for (const auto& l : lines()) {
            std::string_view v = l;
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
            if (v == line) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace korvane::testing
