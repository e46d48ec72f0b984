// The loaders on the real process environment (setenv), kept apart from the
// shared unit binary so that no other test sees these variables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/load.hpp"

using namespace korvane;

namespace {

// Every variable the loaders read from the environment. The fixture unsets each one before and
// after every test, so a value set in one test can't reach the next, and a name left off this list
// would leak between tests.
const char* const VARS[] = {
    "KORVANE_MODE",     "KORVANE_API_KEY",        "KORVANE_URL",
    "KORVANE_WS_URL",   "KORVANE_LOG_LEVEL",      "KORVANE_DEFAULT_POLICY",
    "KORVANE_TIMEOUT",  "KORVANE_ACCESS_REQUEST_TIMEOUT", "KORVANE_FALLBACK_POLICY",
    "KORVANE_INTERFACE", "KORVANE_BACKEND",       "KORVANE_QUEUE_NUM",
    "KORVANE_PARSE_ERROR_POLICY", "KORVANE_REJECTION_MESSAGE",
};

class ProcessEnv : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* v : VARS) unsetenv(v);
    }
    // Overwrite flag 1 replaces any earlier value. An ASSERT inside this helper ends only the
    // helper, so after a failed setenv the test is marked failed but keeps running.
    static void set(const char* name, const char* value) { ASSERT_EQ(setenv(name, value, 1), 0); }
};

}  // namespace

// Without an injected lookup, parse_config_str reads the real process environment. Mode, log level
// and rejection message override the text, but KORVANE_QUEUE_NUM is read only by the
// environment-only loader, so the file's 9 wins over 7.
TEST_F(ProcessEnv, OverridesApplyToText) {
    set("KORVANE_MODE", "LOCAL");
    set("KORVANE_LOG_LEVEL", "Warn");
    set("KORVANE_REJECTION_MESSAGE", "blocked");
    set("KORVANE_QUEUE_NUM", "7");  // environment-only
    auto r = parse_config_str("[agent]\nqueue_num = 9\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->agent.mode, AgentMode::Local);
    EXPECT_EQ(r->agent.log_level, "Warn");
    EXPECT_EQ(r->rejection_message, std::optional<std::string>("blocked"));
    EXPECT_EQ(r->agent.queue_num, 9);
}

// "+12" parses as 12, and with no URL variables set the backend table takes the service defaults.
TEST_F(ProcessEnv, EnvironmentOnlyBackend) {
    set("KORVANE_API_KEY", "secret");
    set("KORVANE_TIMEOUT", "+12");
    set("KORVANE_FALLBACK_POLICY", "Allow");
    auto r = load_config_from_env();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->korvane.has_value());
    EXPECT_EQ(r->korvane->api_key, "secret");
    EXPECT_EQ(r->korvane->url, DEFAULT_SERVICE_URL);
    EXPECT_EQ(r->korvane->ws_url, DEFAULT_SERVICE_WS_URL);
    EXPECT_EQ(r->korvane->timeout_secs, 12u);
    EXPECT_EQ(r->korvane->fallback_policy, Policy::Allow);
}

// In local mode no korvane table is built, so the bogus fallback policy is never checked; "ALLOW"
// matches regardless of case.
TEST_F(ProcessEnv, EnvironmentOnlyLocal) {
    set("KORVANE_MODE", "local");
    set("KORVANE_FALLBACK_POLICY", "bogus");
    set("KORVANE_DEFAULT_POLICY", "ALLOW");
    auto r = load_config_from_env();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->korvane.has_value());
    EXPECT_EQ(r->default_policy, Policy::Allow);
}

// Bytes that aren't UTF-8 count as unset: the api key is then missing and the parse-error policy
// falls back to Deny, whereas readable but unknown text is an error.
TEST_F(ProcessEnv, ValueThatIsNotUtf8IsUnset) {
    set("KORVANE_API_KEY", "\xff\xfe");
    auto r = load_config_from_env();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Invalid configuration: KORVANE_API_KEY environment variable is required in backend mode");

    set("KORVANE_PARSE_ERROR_POLICY", "\xff");
    EXPECT_EQ(*policy_from_env("KORVANE_PARSE_ERROR_POLICY"), Policy::Deny);
    set("KORVANE_PARSE_ERROR_POLICY", "nope");
    auto bad = policy_from_env("KORVANE_PARSE_ERROR_POLICY");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Invalid configuration: Invalid value for KORVANE_PARSE_ERROR_POLICY: 'nope'");
}

// The same example file loads in local mode but fails with a Validation error once KORVANE_MODE
// switches it to backend, so the variable outranks the file's mode.
TEST_F(ProcessEnv, FileWithOverrides) {
    set("KORVANE_MODE", "local");
    auto r = load_config_file(KORVANE_SOURCE_DIR "/examples/config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->agent.mode, AgentMode::Local);
    set("KORVANE_MODE", "backend");
    auto b = load_config_file(KORVANE_SOURCE_DIR "/examples/config.toml");
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), ConfigError::Kind::Validation);
}
