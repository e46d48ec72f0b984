// parse_config_str, load_config_file and load_config_from_env with an
// injected environment; migration of the deprecated targeting lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "config/load.hpp"
#include "config/migrate.hpp"

using namespace korvane;

namespace {

using Vars = std::map<std::string, std::string>;

// Wraps a fixed map as an EnvLookup; the lambda owns the moved map, so it stays valid after the
// caller's temporary is gone. A missing name gives nullopt while a name mapped to "" gives an
// empty string, which is how the cases tell unset from empty.
EnvLookup env_of(Vars vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The deprecated-targeting warning as it appears on stderr: its text plus one newline, expected
// once per parse.
const std::string MIGRATION_WARNING = std::string(DEPRECATED_TARGETING_WARNING) + "\n";
// The smallest text the cases use for a backend config that passes validation; only api_key is set
// and everything else takes reader defaults.
const std::string BACKEND_FILE = "[korvane]\napi_key = \"file-key\"\n";

// One table-driven case: a non-null check means the call must succeed and is then inspected, a
// null check means it must fail with exactly error as its message(). toml is ignored by the
// environment-only loader.
struct Case {
    const char* name;
    std::string toml;  // for the env-only cases: unused
    Vars env;
    std::function<void(const Config&)> check;
    std::string error;  // the ConfigError's message() when it fails
};

// The branch depends on check alone, so a success case may leave error empty and a failure case
// must pass nullptr. An ASSERT here returns from this helper only, so the calling loop still moves
// on to the next case.
void check_result(const ConfigResult<Config>& r, const Case& c) {
    if (c.check) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        c.check(*r);
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// Writes content to a unique file under /tmp and removes it on destruction. mkstemp rewrites the
// XXXXXX in tmpl in place, which is why path_ is copied from tmpl only after the call; setup
// failures are reported with EXPECT so construction always completes.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char tmpl[] = "/tmp/korvane-config-XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        path_ = tmpl;
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(ConfigParse, EnvironmentOverrides) {
    // Each case parses its text with the injected environment. Mode is matched after lower-casing,
    // so "LOCAL" works and the spelling with a Kelvin sign also counts as backend, while blank
    // padding or an unknown word is ignored and the file's mode stays. An api key fills an
    // existing korvane table but never creates one.
    const std::vector<Case> cases = {
        {"empty text is backend without a table", "", {}, nullptr,
         "Invalid configuration: Korvane backend configuration is required in backend mode. Set mode = \"local\" to "
         "use local rules instead."},
        {"empty text in local mode", "", {{"KORVANE_MODE", "local"}},
         [](const Config& c) {
             EXPECT_EQ(c.agent.mode, AgentMode::Local);
             EXPECT_TRUE(c.rules.empty());
         },
         ""},
        {"mode lower-cased", BACKEND_FILE, {{"KORVANE_MODE", "LOCAL"}},
         [](const Config& c) { EXPECT_EQ(c.agent.mode, AgentMode::Local); }, ""},
        {"mode with a Kelvin sign", "[agent]\nmode = \"local\"\n", {{"KORVANE_MODE", "BAC\xE2\x84\xAA" "END"}},
         nullptr,
         "Invalid configuration: Korvane backend configuration is required in backend mode. Set mode = \"local\" to "
         "use local rules instead."},
        {"unknown mode ignored", "[agent]\nmode = \"local\"\n", {{"KORVANE_MODE", "remote"}},
         [](const Config& c) { EXPECT_EQ(c.agent.mode, AgentMode::Local); }, ""},
        {"blank-padded mode ignored", "[agent]\nmode = \"local\"\n", {{"KORVANE_MODE", " backend"}},
         [](const Config& c) { EXPECT_EQ(c.agent.mode, AgentMode::Local); }, ""},
        {"api key does not create the table", "", {{"KORVANE_API_KEY", "k"}}, nullptr,
         "Invalid configuration: Korvane backend configuration is required in backend mode. Set mode = \"local\" to "
         "use local rules instead."},
        {"api key fills an empty one", "[korvane]\n", {{"KORVANE_API_KEY", "k"}},
         [](const Config& c) { EXPECT_EQ(c.korvane->api_key, "k"); }, ""},
        {"table overrides in local mode too", "[agent]\nmode = \"local\"\n[korvane]\n",
         {{"KORVANE_API_KEY", "k"}, {"KORVANE_URL", "https://u"}, {"KORVANE_WS_URL", "wss://w/ws"}},
         [](const Config& c) {
             EXPECT_EQ(c.korvane->api_key, "k");
             EXPECT_EQ(c.korvane->url, "https://u");
             EXPECT_EQ(c.korvane->ws_url, "wss://w/ws");
         },
         ""},
        {"empty values leave the file", BACKEND_FILE + "url = \"https://f\"\n[agent]\nlog_level = \"warn\"\n",
         {{"KORVANE_API_KEY", ""},
          {"KORVANE_URL", ""},
          {"KORVANE_LOG_LEVEL", ""},
          {"KORVANE_MODE", ""},
          {"KORVANE_DEFAULT_POLICY", ""},
          {"KORVANE_REJECTION_MESSAGE", ""}},
         [](const Config& c) {
             // An empty value counts as unset for the overridable variables, so every file value
             // and the default backend mode survive, and no rejection message appears.
             EXPECT_EQ(c.korvane->api_key, "file-key");
             EXPECT_EQ(c.korvane->url, "https://f");
             EXPECT_EQ(c.agent.log_level, "warn");
             EXPECT_EQ(c.agent.mode, AgentMode::Backend);
             EXPECT_FALSE(c.rejection_message.has_value());
         },
         ""},
        {"log level kept in its case", BACKEND_FILE, {{"KORVANE_LOG_LEVEL", "DEBUG"}},
         [](const Config& c) { EXPECT_EQ(c.agent.log_level, "DEBUG"); }, ""},
        {"invalid log level from the environment", BACKEND_FILE, {{"KORVANE_LOG_LEVEL", "loud"}}, nullptr,
         "Invalid configuration: Invalid log level: loud. Must be one of: [\"trace\", \"debug\", \"info\", \"warn\", "
         "\"error\"]"},
        {"default policy", BACKEND_FILE, {{"KORVANE_DEFAULT_POLICY", "Allow"}, {"KORVANE_REJECTION_MESSAGE", "m"}},
         [](const Config& c) {
             EXPECT_EQ(c.default_policy, Policy::Allow);
             EXPECT_EQ(c.rejection_message, std::optional<std::string>("m"));
         },
         ""},
        {"bogus default policy ignored", "default_policy = \"allow\"\n" + BACKEND_FILE,
         {{"KORVANE_DEFAULT_POLICY", "bogus"}}, [](const Config& c) { EXPECT_EQ(c.default_policy, Policy::Allow); },
         ""},
        {"environment-only variables leave a file alone", BACKEND_FILE,
         {{"KORVANE_TIMEOUT", "7"},
          {"KORVANE_ACCESS_REQUEST_TIMEOUT", "8"},
          {"KORVANE_FALLBACK_POLICY", "allow"},
          {"KORVANE_INTERFACE", "eth9"},
          {"KORVANE_BACKEND", "ebpf"},
          {"KORVANE_QUEUE_NUM", "9"},
          {"KORVANE_PARSE_ERROR_POLICY", "allow"}},
         [](const Config& c) {
             // parse_config_str ignores the environment-only variables entirely, so these are the
             // reader's defaults; timeout_secs is 45 here but 5 when the environment-only loader
             // builds the table.
             EXPECT_EQ(c.korvane->timeout_secs, 45u);
             EXPECT_EQ(c.korvane->access_request_timeout_secs, 600u);
             EXPECT_EQ(c.korvane->fallback_policy, Policy::Deny);
             EXPECT_EQ(c.agent.interface, "");
             EXPECT_EQ(c.agent.backend, "auto");
             EXPECT_EQ(c.agent.queue_num, 100);
             EXPECT_EQ(c.agent.parse_error_policy, Policy::Deny);
         },
         ""},
        {"value that is not UTF-8 counts as unset", BACKEND_FILE, {{"KORVANE_REJECTION_MESSAGE", "\xff"}},
         [](const Config& c) { EXPECT_FALSE(c.rejection_message.has_value()); }, ""},
        {"parse failure", "[agent]\nqueue_num = -1\n", {{"KORVANE_MODE", "local"}}, nullptr,
         "Failed to parse config: TOML parse error at line 2, column 13, in `agent.queue_num`\n  |\n2 | queue_num = -1\n  |             ^^\n"
         "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure below with the case name, since all cases share one test.
        SCOPED_TRACE(c.name);
        check_result(parse_config_str(c.toml, env_of(c.env)), c);
    }
}

TEST(ConfigParse, ParseFailureIsParseKind) {
    // A table key given an integer is a Parse-kind failure, and to_error() carries exactly one
    // cause beneath it.
    auto r = parse_config_str("agent = 1\n", env_of({}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(r.error().to_error().causes().size(), 1u);
}

TEST(ConfigEnvOnly, Loading) {
    const Vars backend = {{"KORVANE_API_KEY", "k"}};
    // Copies the backend base and lays extra on top; a key in extra replaces the base's value.
    auto with = [&](Vars extra) {
        Vars v = backend;
        for (auto& [k, val] : extra) v[k] = val;
        return v;
    };
    // The cases also pin the check order: the api key is required before the fallback policy is
    // looked at, and the parse-error policy is checked before the default policy, so with both
    // invalid only the first is reported.
    const std::vector<Case> cases = {
        {"nothing set", "", {}, nullptr,
         "Invalid configuration: KORVANE_API_KEY environment variable is required in backend mode"},
        {"empty api key", "", {{"KORVANE_API_KEY", ""}}, nullptr,
         "Invalid configuration: KORVANE_API_KEY environment variable is required in backend mode"},
        {"backend defaults", "", backend,
         [](const Config& c) {
             // With only the api key set, the result equals a default Config plus a default
             // korvane table, except for api_key and a timeout of 5 instead of the table's default
             // 45.
             Config want;
             want.korvane = KorvaneConfig{};
             want.korvane->api_key = "k";
             want.korvane->timeout_secs = 5;
             EXPECT_EQ(c, want);
         },
         ""},
        {"every variable", "",
         {{"KORVANE_MODE", "Backend"},
          {"KORVANE_API_KEY", "k"},
          {"KORVANE_URL", "https://u"},
          {"KORVANE_WS_URL", ""},
          {"KORVANE_TIMEOUT", "+30"},
          {"KORVANE_ACCESS_REQUEST_TIMEOUT", "0"},
          {"KORVANE_FALLBACK_POLICY", "ALLOW"},
          {"KORVANE_LOG_LEVEL", "DEBUG"},
          {"KORVANE_INTERFACE", "eth1"},
          {"KORVANE_BACKEND", "nfqueue"},
          {"KORVANE_QUEUE_NUM", "65535"},
          {"KORVANE_PARSE_ERROR_POLICY", "allow"},
          {"KORVANE_DEFAULT_POLICY", "Allow"},
          {"KORVANE_REJECTION_MESSAGE", "go away"}},
         [](const Config& c) {
             // Unlike parse_config_str, this loader takes an empty KORVANE_WS_URL literally as "".
             // "+30" and "0" are accepted, policies match in any case, and dns_blocking and fs_lsm
             // have no variables, so they stay default.
             ASSERT_TRUE(c.korvane.has_value());
             EXPECT_EQ(c.korvane->url, "https://u");
             EXPECT_EQ(c.korvane->ws_url, "");
             EXPECT_EQ(c.korvane->timeout_secs, 30u);
             EXPECT_EQ(c.korvane->access_request_timeout_secs, 0u);
             EXPECT_EQ(c.korvane->fallback_policy, Policy::Allow);
             EXPECT_EQ(c.agent.log_level, "DEBUG");
             EXPECT_EQ(c.agent.interface, "eth1");
             EXPECT_EQ(c.agent.backend, "nfqueue");
             EXPECT_EQ(c.agent.queue_num, 65535);
             EXPECT_EQ(c.agent.parse_error_policy, Policy::Allow);
             EXPECT_EQ(c.default_policy, Policy::Allow);
             EXPECT_EQ(c.rejection_message, std::optional<std::string>("go away"));
             EXPECT_EQ(c.agent.dns_blocking, DnsBlockingConfig{});
             EXPECT_EQ(c.agent.fs_lsm, FsLsmConfig{});
         },
         ""},
        {"local mode", "",
         {{"KORVANE_MODE", "local"}, {"KORVANE_API_KEY", "k"}, {"KORVANE_FALLBACK_POLICY", "bogus"},
          {"KORVANE_TIMEOUT", "x"}},
         [](const Config& c) {
             // In local mode the api key, an invalid fallback policy and an unreadable timeout are
             // all ignored and no korvane table is built, so the result is the default Config with
             // only the mode changed.
             Config want;
             want.agent.mode = AgentMode::Local;
             EXPECT_EQ(c, want);
         },
         ""},
        {"invalid mode", "", with({{"KORVANE_MODE", "Remote"}}), nullptr,
         "Invalid configuration: Invalid value for KORVANE_MODE: 'Remote'"},
        {"empty mode is backend", "", with({{"KORVANE_MODE", ""}}),
         [](const Config& c) { EXPECT_EQ(c.agent.mode, AgentMode::Backend); }, ""},
        {"bogus fallback in backend mode", "", with({{"KORVANE_FALLBACK_POLICY", "bogus"}}), nullptr,
         "Invalid configuration: Invalid value for KORVANE_FALLBACK_POLICY: 'bogus'"},
        {"api key checked before the fallback policy", "", {{"KORVANE_FALLBACK_POLICY", "bogus"}}, nullptr,
         "Invalid configuration: KORVANE_API_KEY environment variable is required in backend mode"},
        {"parse-error policy before default policy", "",
         {{"KORVANE_MODE", "local"}, {"KORVANE_PARSE_ERROR_POLICY", "x"}, {"KORVANE_DEFAULT_POLICY", "y"}}, nullptr,
         "Invalid configuration: Invalid value for KORVANE_PARSE_ERROR_POLICY: 'x'"},
        {"invalid default policy", "", {{"KORVANE_MODE", "local"}, {"KORVANE_DEFAULT_POLICY", "Maybe"}}, nullptr,
         "Invalid configuration: Invalid value for KORVANE_DEFAULT_POLICY: 'Maybe'"},
        {"empty url fails validation", "", with({{"KORVANE_URL", ""}}), nullptr,
         "Invalid configuration: Korvane URL is required in backend mode"},
        {"empty log level fails validation", "", {{"KORVANE_MODE", "local"}, {"KORVANE_LOG_LEVEL", ""}}, nullptr,
         "Invalid configuration: Invalid log level: . Must be one of: [\"trace\", \"debug\", \"info\", \"warn\", "
         "\"error\"]"},
        {"empty texts", "",
         {{"KORVANE_MODE", "local"}, {"KORVANE_BACKEND", ""}, {"KORVANE_INTERFACE", ""},
          {"KORVANE_REJECTION_MESSAGE", ""}},
         [](const Config& c) {
             // Empty backend and interface are stored as empty strings, while an empty rejection
             // message means none. An empty URL or log level, by contrast, is kept and then
             // rejected by validation.
             EXPECT_EQ(c.agent.backend, "");
             EXPECT_EQ(c.agent.interface, "");
             EXPECT_FALSE(c.rejection_message.has_value());
         },
         ""},
        {"mode that is not UTF-8 counts as unset", "", with({{"KORVANE_MODE", "loc\xC0\xAF"}}),
         [](const Config& c) { EXPECT_EQ(c.agent.mode, AgentMode::Backend); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_result(load_config_from_env(env_of(c.env)), c);
    }
}

// The number grammar is an optional single '+' followed by decimal digits, with leading zeros
// allowed, fitting the field's width. Anything else ('-', suffixes, blanks, hex, underscores, or
// overflow past the maximum) silently leaves the default instead of failing;
// "18446744073709551615" is kept, one more falls back to 5.
TEST(ConfigEnvOnly, NumberGrammar) {
    struct N {
        const char* value;  // nullptr: not set
        std::uint64_t timeout;
    };
    const N timeouts[] = {
        {nullptr, 5}, {"", 5}, {"+30", 30}, {"0", 0}, {"007", 7}, {"-1", 5}, {"30s", 5}, {" 30", 5}, {"30 ", 5},
        {"+", 5}, {"++1", 5}, {"0x10", 5}, {"1_000", 5}, {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 5}, {"99999999999999999999999", 5},
    };
    for (const auto& n : timeouts) {
        SCOPED_TRACE(n.value ? n.value : "(unset)");
        Vars v = {{"KORVANE_API_KEY", "k"}};
        if (n.value) {
            v["KORVANE_TIMEOUT"] = n.value;
            v["KORVANE_ACCESS_REQUEST_TIMEOUT"] = n.value;
        }
        auto r = load_config_from_env(env_of(v));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->korvane->timeout_secs, n.timeout);
        // A fallen-back timeout shows as 5 and the access-request timeout then as its default 600;
        // using 5 as the marker works only because no value in the table parses to 5 itself.
        EXPECT_EQ(r->korvane->access_request_timeout_secs, n.timeout == 5 ? 600u : n.timeout);
    }
    // queue_num is 16-bit: 65535 is kept, 65536 falls back to the default 100, and "+0" and
    // "00012" parse as 0 and 12.
    const std::pair<const char*, std::uint16_t> queues[] = {
        {"65535", 65535}, {"65536", 100}, {"+0", 0}, {"", 100}, {"-5", 100}, {"00012", 12},
    };
    for (const auto& [value, want] : queues) {
        SCOPED_TRACE(value);
        auto r = load_config_from_env(env_of({{"KORVANE_MODE", "local"}, {"KORVANE_QUEUE_NUM", value}}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->agent.queue_num, want);
    }
}

// Policy text matches allow or deny in any case; empty or unset gives Deny, and anything else,
// even with a leading blank, is an error. detail() lacks the "Invalid configuration: " prefix that
// message() adds.
TEST(ConfigEnvOnly, PolicyFromEnv) {
    const std::pair<const char*, Policy> ok[] = {{"allow", Policy::Allow}, {"DENY", Policy::Deny},
                                                 {"aLLow", Policy::Allow}, {"", Policy::Deny}};
    for (const auto& [value, want] : ok) {
        auto r = policy_from_env("KORVANE_X", env_of({{"KORVANE_X", value}}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, want);
    }
    EXPECT_EQ(*policy_from_env("KORVANE_X", env_of({})), Policy::Deny);
    auto bad = policy_from_env("KORVANE_X", env_of({{"KORVANE_X", " allow"}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().detail(), "Invalid value for KORVANE_X: ' allow'");
}

// same_path compares path components: repeated slashes, a trailing slash and a "." component are
// dropped, except a "." at the start of a relative path, so "./tool" differs from "tool". A ".."
// is not resolved, case matters, and an absolute path never equals a relative one.
TEST(ConfigMigration, SamePath) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/usr/bin/tool", "/usr//bin/tool/", true},
        {"/usr/bin/tool", "/usr/bin/./tool", true},
        {"/usr/bin/tool", "/usr/bin/../bin/tool", false},
        {"/usr/bin/tool", "usr/bin/tool", false},
        {"./tool", "tool", false},
        {"./tool", ".//tool/", true},
        {"a/./b", "a/b", true},
        {"/./a", "/a", true},
        {"/usr/bin/Tool", "/usr/bin/tool", false},
    };
    for (const auto& [a, b, want] : cases) {
        SCOPED_TRACE(std::string(a) + " vs " + b);
        EXPECT_EQ(same_path(a, b), want);
    }
}

// Deprecated fs_lsm target lists are appended to agent.targeting in their order, skipping any
// entry already in targeting or appended earlier (paths compared by same_path), while duplicates
// already in targeting stay; targeting [a, a] plus fs_lsm [c, b, c, a] gives [a, a, c, b]. The
// fs_lsm lists end empty, and the warning prints once when any list was non-empty, even if
// validation then fails, but not when reading fails.
TEST(ConfigMigration, MovesDeprecatedListsAndWarnsOnce) {
    struct M {
        const char* name;
        std::string toml;
        TargetingConfig want;
        bool warned;
        std::string error;
    };
    const std::string local = "[agent]\nmode = \"local\"\n";
    const std::vector<M> cases = {
        {"paths merged by components",
         local + "[agent.fs_lsm]\ntarget_binaries = [\"/usr/bin/tool\", \"/usr//bin/tool/\"]\n",
         {{"/usr/bin/tool"}, {}, {}}, true, ""},
        {"every entry already there",
         local + "[agent.targeting]\ntarget_cgroups = [\"a\"]\ntarget_binaries = [\"/bin/x\"]\n"
                 "[agent.fs_lsm]\ntarget_cgroups = [\"a\"]\ntarget_binaries = [\"/bin//x\"]\n",
         {{"/bin/x"}, {"a"}, {}}, true, ""},
        {"appended in order, earlier duplicates kept",
         local + "[agent.targeting]\ntarget_cgroups = [\"a\", \"a\"]\ntarget_binaries = [\"/x\"]\n"
                 "[agent.fs_lsm]\ntarget_cgroups = [\"c\", \"b\", \"c\", \"a\"]\n"
                 "target_argv_patterns = [\"serve\", \"serve\"]\n",
         {{"/x"}, {"a", "a", "c", "b"}, {"serve"}}, true, ""},
        {"nothing deprecated, no warning", local + "[agent.targeting]\ntarget_cgroups = [\"a\"]\n",
         {{}, {"a"}, {}}, false, ""},
        {"enabled with deprecated targets only passes validation",
         local + "[agent.fs_lsm]\nenabled = true\ntarget_binaries = [\"/usr/bin/tool\"]\n",
         {{"/usr/bin/tool"}, {}, {}}, true, ""},
        {"warning also when validation fails",
         "[agent]\nmode = \"local\"\nlog_level = \"x\"\n[agent.fs_lsm]\ntarget_cgroups = [\"a\"]\n", {}, true,
         "Invalid log level: x. Must be one of: [\"trace\", \"debug\", \"info\", \"warn\", \"error\"]"},
        {"no warning when reading fails", local + "[agent.fs_lsm]\ntarget_cgroups = [\"a\"]\nenabled = 1\n", {},
         false, "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stderr is captured only around the parse, so the warning check sees nothing else.
        testing::internal::CaptureStderr();
        auto r = parse_config_str(c.toml, env_of({}));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.warned ? MIGRATION_WARNING : "");
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->agent.targeting, c.want);
            EXPECT_TRUE(r->agent.fs_lsm.target_binaries.empty());
            EXPECT_TRUE(r->agent.fs_lsm.target_cgroups.empty());
            EXPECT_TRUE(r->agent.fs_lsm.target_argv_patterns.empty());
        } else {
            ASSERT_FALSE(r.has_value());
            const auto& d = r.error().detail();
            // Only the last line of detail() is compared, because read errors carry a multi-line
            // report before the message.
            EXPECT_EQ(d.substr(d.rfind('\n') + 1), c.error);
        }
    }
}

TEST(ConfigFile, ReadFailuresAndSuccess) {
    // A missing file, a directory and a file with invalid UTF-8 are all Read-kind failures; the
    // missing file's message ends with the system error text.
    auto missing = load_config_file("/nonexistent/korvane/config.toml", env_of({}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Read);
    EXPECT_EQ(missing.error().message(), "Failed to read config file: No such file or directory");

    auto dir = load_config_file("/tmp", env_of({}));
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind(), ConfigError::Kind::Read);

    TempFile bad_utf8("[agent]\nmode = \"local\"\nrejection_message = \"\xff\"\n");
    auto bad = load_config_file(bad_utf8.path(), env_of({}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ConfigError::Kind::Read);

    TempFile good("[agent]\nmode = \"local\"\n");
    // A file that reads still takes environment overrides, here the log level.
    auto ok = load_config_file(good.path(), env_of({{"KORVANE_LOG_LEVEL", "trace"}}));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->agent.log_level, "trace");
}

TEST(ConfigFile, ExampleConfigurationLoads) {
    // The shipped example must load in local mode with an allow default, the nfqueue backend and
    // only deny rules.
    auto r = load_config_file(KORVANE_SOURCE_DIR "/examples/config.toml", env_of({}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->agent.mode, AgentMode::Local);
    EXPECT_EQ(r->default_policy, Policy::Allow);
    EXPECT_EQ(r->agent.backend, "nfqueue");
    EXPECT_FALSE(r->rules.empty());
    for (const auto& rule : r->rules) EXPECT_EQ(rule.action, Policy::Deny) << rule.name;
}
