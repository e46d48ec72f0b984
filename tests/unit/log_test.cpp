/*
 * Checks util/log: parsing text into a level, the line layout once a sink is installed, colour
 * output and the NO_COLOR switch. The LogSetup fixture resets logging after each test, so an
 * installed sink does not keep writing for later tests.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

using namespace korvane;

// Level names match regardless of case. A number from 1 to 5, with optional leading zeros or one
// plus sign, picks Error, Warn, Info, Debug and Trace in turn. Anything else falls back to Info,
// including 0, 6, "warning", a minus sign, a leading space or an overflowing number.
TEST(LogLevel, ParsesNumbersAndWords) {
    struct Case {
        const char* text;
        log::Level level;
    } cases[] = {
        {"WARN", log::Level::Warn},   {"warn", log::Level::Warn},   {"Trace", log::Level::Trace},
        {"5", log::Level::Trace},     {"+1", log::Level::Error},    {"4", log::Level::Debug},
        {"2", log::Level::Warn},      {"03", log::Level::Info},     {"01", log::Level::Error},
        {"0", log::Level::Info},      {"6", log::Level::Info},      {"verbose", log::Level::Info},
        {"", log::Level::Info},       {"warning", log::Level::Info}, {"++1", log::Level::Info},
        {" error", log::Level::Info}, {"-1", log::Level::Info},     {"99999999999999999999999", log::Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(log::parse_level(c.text), c.level) << '"' << c.text << '"';
}

class LogSetup : public ::testing::Test {
protected:
    void TearDown() override { log::reset(); }
};

// A logger fetched before install writes nothing, then writes through the same object afterwards,
// so install reaches loggers that already exist. The logger's name never appears in a line.
TEST_F(LogSetup, LineFormatAndLoggersMadeBeforeSetup) {
    auto early = log::get("logtest::early");
    early->info("before set-up");  // goes nowhere

    std::ostringstream plain;
    log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(plain), log::Level::Info, false);
    early->info("hello {}", "world");
    early->debug("filtered out");
    log::get("logtest::late")->warn("careful");
    log::get_exact("fs_lsm")->error("bad");
    log::flush();

    std::string text = plain.str();
    EXPECT_EQ(text.find("before set-up"), std::string::npos);
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    EXPECT_EQ(text.find("logtest"), std::string::npos) << "target must not be written";
    // regex_match must cover the whole text, so the output is exactly these three lines: a
    // timestamp, the level right-aligned to five characters, then the message.
    std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)  INFO hello world\n)"
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN careful\n)"
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR bad\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;

    std::ostringstream coloured;
    log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(coloured), log::Level::Trace, true);
    early->trace("t");
    early->info("i");
    log::flush();
    // With colour on, the timestamp and the level are each wrapped in an escape sequence and
    // closed by a reset, and the level keeps its five-character padding.
    std::regex col(R"(\x1b\[2m[0-9T:.\-]+Z\x1b\[0m \x1b\[35mTRACE\x1b\[0m t\n)"
                   R"(\x1b\[2m[0-9T:.\-]+Z\x1b\[0m \x1b\[32m INFO\x1b\[0m i\n)");
    EXPECT_TRUE(std::regex_match(coloured.str(), col)) << coloured.str();

    log::reset();
    early->error("after reset");
    EXPECT_EQ(coloured.str().find("after reset"), std::string::npos);
}

// The formatter is built directly, without install. The message time is set from a fixed count of
// microseconds, and the expected text shows it in UTC with six fractional digits.
TEST_F(LogSetup, TimestampIsUtcWithMicroseconds) {
    auto fmt = log::make_line_formatter(false);
    spdlog::details::log_msg msg("korvane_agent", spdlog::level::info, "m");
    msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1769847302123456LL));
    spdlog::memory_buf_t buf;
    fmt->format(msg, buf);
    EXPECT_EQ(std::string(buf.data(), buf.size()), "2026-01-31T08:15:02.123456Z  INFO m\n");
}

// NO_COLOR that is unset or empty keeps colour on, "1" turns it off, and a value made of the
// single byte 0xff is treated like an unset one.
TEST(LogColour, NoColorEnvironment) {
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(log::color_from_env());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(log::color_from_env());
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(log::color_from_env());
    ::setenv("NO_COLOR", "\xff", 1);
    EXPECT_TRUE(log::color_from_env());
    ::unsetenv("NO_COLOR");
}
