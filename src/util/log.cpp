/*
 * Keeps one sink list and level for the process in a State guarded by a mutex, and copies them
 * into spdlog loggers. get_exact creates loggers already configured from it. install, setup and
 * reset rewrite the State and reapply it to every registered logger and the default one.
 * LineFormatter writes each line as UTC time, level name and message, with optional ANSI colours.
 * parse_level and color_from_env turn command-line and environment text into settings.
 */
#include "util/log.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::log {

namespace {

struct State {
    std::mutex mu;
    std::vector<spdlog::sink_ptr> sinks;  // empty: write nothing
    spdlog::level::level_enum level = spdlog::level::off;
};

State& state() {
    static State* s = new State;  // never destroyed: loggers may outlive static teardown
    return *s;
}

void configure(spdlog::logger& l, const State& s) {
    // Copies the current sink list, so a later change to State reaches this logger only through
    // another configure call.
    l.sinks() = s.sinks;
    l.set_level(s.level);
    // Every line reaches its reader at once, also when stdout is a pipe or a file.
    l.flush_on(spdlog::level::trace);
}

void apply_to_all(State& s) {
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { configure(*l, s); });
    // The default logger serves general facilities that log through spdlog directly.
    if (auto d = spdlog::default_logger()) configure(*d, s);
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool color) : color_(color) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        auto since = msg.time.time_since_epoch();
        auto secs = duration_cast<seconds>(since);
        // Fraction of the second, e.g. 1700000000.25 s since the epoch gives secs 1700000000 and
        // micros 250000.
        auto micros = duration_cast<microseconds>(since - secs).count();
        if (micros < 0) {  // before the epoch: borrow a second
            secs -= seconds(1);
            micros += 1000000;
        }
        std::time_t t = static_cast<std::time_t>(secs.count());
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        auto out = std::back_inserter(dest);
        // Escape codes appear only in colour mode, so plain output holds none.
        if (color_) fmt::format_to(out, "\x1b[2m");
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        if (color_) fmt::format_to(out, "\x1b[0m");
        dest.push_back(' ');
        const char* name;
        const char* colour;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE", colour = "\x1b[35m"; break;
            case spdlog::level::debug: name = "DEBUG", colour = "\x1b[34m"; break;
            // Names are padded to five characters so messages line up.
            case spdlog::level::info: name = " INFO", colour = "\x1b[32m"; break;
            case spdlog::level::warn: name = " WARN", colour = "\x1b[33m"; break;
            // Every level not listed, critical included, prints as ERROR.
            default: name = "ERROR", colour = "\x1b[31m"; break;
        }
        if (color_) fmt::format_to(out, "{}{}\x1b[0m", colour, name);
        else fmt::format_to(out, "{}", name);
        dest.push_back(' ');
        dest.append(msg.payload.begin(), msg.payload.end());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(color_); }

private:
    bool color_;
};

}  // namespace

std::shared_ptr<spdlog::logger> get_exact(std::string_view target) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    std::string name(target);
    // An existing logger of that name is reused; the lock keeps two threads from creating and
    // registering it twice.
    if (auto l = spdlog::get(name)) return l;
    auto l = std::make_shared<spdlog::logger>(name);
    configure(*l, s);
    spdlog::register_logger(l);
    return l;
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    return get_exact(std::string("korvane_agent::") + std::string(module));
}

std::shared_ptr<spdlog::logger> root() { return get_exact("korvane_agent"); }

Level parse_level(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        // Long digit strings are no level; only 1..5 are.
        std::string_view trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        if (trimmed.size() == 1) {
            switch (trimmed.front()) {
                case '1': return Level::Error;
                case '2': return Level::Warn;
                case '3': return Level::Info;
                case '4': return Level::Debug;
                case '5': return Level::Trace;
            }
        }
        return Level::Info;
    }
    // Non-digit text is compared case-insensitively; "info" needs no branch because it is the
    // fallback.
    const std::string lower = lower_ascii(text);
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return Level::Info;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    // Reached only for a value outside the enumerators.
    return spdlog::level::info;
}

bool color_from_env() {
    const char* v = std::getenv("NO_COLOR");
    // Unset or empty NO_COLOR keeps colour on.
    if (v == nullptr || *v == '\0') return true;
    return !utf8::is_valid(v);
}

std::unique_ptr<spdlog::formatter> make_line_formatter(bool color) { return std::make_unique<LineFormatter>(color); }

void init_silent() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // The default logger is configured from a State that is still empty and off, so it writes
    // nothing until install runs.
    auto d = std::make_shared<spdlog::logger>("");
    configure(*d, s);
    spdlog::set_default_logger(d);
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, Level level, bool color) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    sink->set_formatter(make_line_formatter(color));
    // The sink passes every level; filtering is left to each logger.
    sink->set_level(spdlog::level::trace);
    // Replaces any earlier sink instead of adding to it.
    s.sinks = {std::move(sink)};
    s.level = to_spdlog(level);
    apply_to_all(s);
}

void setup(Level level, bool color) { install(std::make_shared<spdlog::sinks::stdout_sink_mt>(), level, color); }

void reset() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.sinks.clear();
    s.level = spdlog::level::off;
    apply_to_all(s);
}

void flush() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace korvane::log
