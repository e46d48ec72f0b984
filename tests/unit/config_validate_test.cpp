// Validation rules in their fixed order, and ConfigError's forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/load.hpp"

using namespace korvane;

namespace {

// Baseline for every case: a default Config switched to local mode. The first case shows this
// passes with nothing else set, so each case's edit alone decides the outcome.
Config valid_local() {
    Config c;
    c.agent.mode = AgentMode::Local;
    return c;
}

// Sets only a name and a destination pattern. Every other field keeps LocalRule's defaults, which
// the cases below change one at a time.
LocalRule rule(std::string name, std::string pattern) {
    LocalRule r;
    r.name = std::move(name);
    r.destination_pattern = std::move(pattern);
    return r;
}

// Suffix of every invalid-level message. The list is lower-case, yet "WARN" and "Info" pass below,
// so matching ignores case.
const std::string LEVELS = R"(Must be one of: ["trace", "debug", "info", "warn", "error"])";
// Expected details shared by several cases. They are compared in full against
// ConfigError::detail(), so any wording change in the validator must be copied here.
const std::string NO_KORVANE =
    "Korvane backend configuration is required in backend mode. Set mode = \"local\" to use local rules instead.";
const std::string NO_API_KEY =
    "Korvane API key is required in backend mode. Set via config file or KORVANE_API_KEY env var, or use mode = "
    "\"local\" with local rules.";
const std::string ARGV_ALONE =
    "agent.targeting: target_argv_patterns is set but target_cgroups and target_binaries are both empty. argv "
    "patterns alone cannot scope the network filter (argv is not socket-attached). Add a target_cgroups entry for "
    "the same service so the network backend can enforce the boundary via iptables -m cgroup.";
const std::string FS_NO_TARGET =
    "fs_lsm.enabled = true requires at least one of target_binaries, target_cgroups, or target_argv_patterns in "
    "[agent.targeting]";

}  // namespace

// Several cases set two faults at once so that the reported one fixes the order: log level before
// backend settings, rules before argv patterns, and the argv-only check before the fs_lsm one.
TEST(ConfigValidate, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(Config&)> edit;
        // The expected detail lacks the "Invalid configuration: " prefix that message() adds.
        std::string error;  // empty: valid
    };
    // Repeats ch n times. With the two-byte "\xC3\xA9", the byte length is twice the character
    // count, e.g. chars(40, ...) is 80 bytes.
    auto chars = [](int n, std::string_view ch) {
        std::string s;
        for (int i = 0; i < n; ++i) s += ch;
        return s;
    };
    const std::vector<Case> cases = {
        {"local, nothing else", [](Config&) {}, ""},
        {"upper-case level", [](Config& c) { c.agent.log_level = "WARN"; }, ""},
        {"mixed-case level", [](Config& c) { c.agent.log_level = "Info"; }, ""},
        {"warning", [](Config& c) { c.agent.log_level = "warning"; }, "Invalid log level: warning. " + LEVELS},
        {"verbose", [](Config& c) { c.agent.log_level = "verbose"; }, "Invalid log level: verbose. " + LEVELS},
        {"empty level", [](Config& c) { c.agent.log_level = ""; }, "Invalid log level: . " + LEVELS},
        {"level before backend",
         [](Config& c) {
             // The bad level wins over the missing korvane table, so the log level is checked
             // first.
             c.agent.log_level = "x";
             c.agent.mode = AgentMode::Backend;
         },
         "Invalid log level: x. " + LEVELS},
        {"backend without table", [](Config& c) { c.agent.mode = AgentMode::Backend; }, NO_KORVANE},
        {"backend, key and url empty",
         [](Config& c) {
             c.agent.mode = AgentMode::Backend;
             // A default KorvaneConfig has no usable api_key, since the key error is expected. The
             // URL is cleared too, yet only the key is reported, so the key is checked before the
             // URL.
             c.korvane = KorvaneConfig{};
             c.korvane->url = "";
         },
         NO_API_KEY},
        {"backend, url empty",
         [](Config& c) {
             c.agent.mode = AgentMode::Backend;
             c.korvane = KorvaneConfig{};
             c.korvane->api_key = "k";
             // Only the URL is missing here, and its message carries no advice text, unlike the
             // other two backend errors.
             c.korvane->url = "";
         },
         "Korvane URL is required in backend mode"},
        {"backend, complete, ws_url empty",
         [](Config& c) {
             c.agent.mode = AgentMode::Backend;
             c.korvane = KorvaneConfig{};
             c.korvane->api_key = "k";
             // Clearing ws_url still passes, so it is not required. The url is never set, so its
             // default must satisfy the check.
             c.korvane->ws_url = "";
         },
         ""},
        {"local ignores an empty korvane table", [](Config& c) { c.korvane = KorvaneConfig{}; }, ""},
        {"inactive rule with empty pattern",
         [](Config& c) {
             // The first rule is inactive but still reported, so inactive rules are validated too.
             // Rules are numbered from 1 by list position.
             c.rules.push_back(rule("first", ""));
             c.rules.back().is_active = false;
             c.rules.push_back(rule("second", ""));
         },
         "Rule 1 (first): destination_pattern is required"},
        {"unnamed rule",
         [](Config& c) {
             c.rules.push_back(rule("ok", "a"));
             // A default LocalRule has no name, shown as "(unnamed)", and an empty pattern. The
             // inactive and valid rules count in the numbering, so this is Rule 2.
             c.rules.push_back(LocalRule{});
         },
         "Rule 2 (unnamed): destination_pattern is required"},
        {"script rule without code",
         [](Config& c) {
             c.rules.push_back(rule("s", "a"));
             // script_code is left unset and fails. The next case sets it to "" and passes, so
             // being set, not being non-empty, meets the check.
             c.rules.back().rule_type = RuleType::Script;
         },
         "Rule 1 (s): script_code is required for script rules"},
        {"script rule with empty code",
         [](Config& c) {
             c.rules.push_back(rule("s", "a"));
             c.rules.back().rule_type = RuleType::Script;
             c.rules.back().script_code = "";
         },
         ""},
        {"each rule checked whole before the next",
         [](Config& c) {
             // Rule 2's empty pattern would fail too, but Rule 1's script error is reported. Each
             // rule therefore runs all its checks before the next rule is looked at.
             c.rules.push_back(rule("s", "a"));
             c.rules.back().rule_type = RuleType::Script;
             c.rules.push_back(rule("t", ""));
         },
         "Rule 1 (s): script_code is required for script rules"},
        {"U-label and A-label patterns",
         [](Config& c) {
             // Unicode labels, an upper-case letter, ready-made xn-- labels and a whole "*" label
             // all pass.
             c.rules.push_back(rule("u", "*.Bücher.test"));
             c.rules.push_back(rule("a", "xn--bcher-kva.*"));
         },
         ""},
        {"pattern IDNA refuses",
         [](Config& c) {
             c.rules.push_back(rule("ok", "bücher.test"));
             // IDNA conversion refuses the emoji label, while the earlier U-label rule converts
             // fine.
             c.rules.push_back(rule("emoji", "\U0001F4A9.test"));
         },
         "Rule 2 (emoji): destination_pattern cannot be converted to A-label form"},
        {"star inside a U-label", [](Config& c) { c.rules.push_back(rule("s", "*ücher.test")); },
         "Rule 1 (s): destination_pattern cannot be converted to A-label form"},
        {"bad A-label beside a U-label, inactive",
         [](Config& c) {
             // Converting the whole name fails on the malformed xn-- label, and being inactive
             // does not exempt the rule.
             c.rules.push_back(rule("x", "xn--zz.bücher.test"));
             c.rules.back().is_active = false;
         },
         "Rule 1 (x): destination_pattern cannot be converted to A-label form"},
        {"file rule paths are no names",
         [](Config& c) {
             c.rules.push_back(rule("f", "/srv/\U0001F4A9*"));
             // With access_type "file" the pattern is treated as a path and is not converted, so
             // non-ASCII and "*" pass.
             c.rules.back().access_type = "file";
         },
         ""},
        {"rules before argv patterns",
         [](Config& c) {
             // The empty argv pattern and the missing cgroups and binaries are both ignored,
             // because the rule error comes first.
             c.rules.push_back(rule("r", ""));
             c.agent.targeting.target_argv_patterns = {""};
         },
         "Rule 1 (r): destination_pattern is required"},
        {"17 patterns, some short",
         [](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             // Seventeen one-byte patterns: the count limit is reported before the per-pattern
             // minimum length.
             c.agent.targeting.target_argv_patterns.assign(17, "x");
         },
         "agent.targeting.target_argv_patterns: 17 patterns configured, max is 16"},
        {"16 patterns",
         [](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             // Exactly 16 patterns of 3 bytes pass, so the count limit is inclusive.
             c.agent.targeting.target_argv_patterns.assign(16, "abc");
         },
         ""},
        {"empty pattern",
         [](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             // An empty pattern gets its own message instead of the minimum-length one.
             c.agent.targeting.target_argv_patterns = {"abc", ""};
         },
         "agent.targeting.target_argv_patterns: empty pattern would match every exec; remove or replace"},
        {"two bytes, quoted",
         [](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             // A quote and a tab: the message shows the pattern quoted with both escaped, and
             // measures it in bytes.
             c.agent.targeting.target_argv_patterns = {"\"\t"};
         },
         "agent.targeting.target_argv_patterns: pattern \"\\\"\\t\" is 2 bytes; minimum is 3 (shorter patterns match "
         "too aggressively)"},
        {"3 and 63 bytes",
         [](Config& c) {
             c.agent.targeting.target_binaries = {"/bin/x"};
             // 3 and 63 bytes are the inclusive length bounds, and target_binaries alone is enough
             // scoping for argv patterns.
             c.agent.targeting.target_argv_patterns = {"abc", std::string(63, 'a')};
         },
         ""},
        {"two 2-byte characters",
         [chars](Config& c) {
             c.agent.targeting.target_binaries = {"/bin/x"};
             // Two characters but four bytes passes, since length is counted in bytes.
             c.agent.targeting.target_argv_patterns = {chars(2, "\xC3\xA9")};
         },
         ""},
        {"64 bytes",
         [](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             c.agent.targeting.target_argv_patterns = {std::string(64, 'a')};
         },
         "agent.targeting.target_argv_patterns: pattern \"" + std::string(64, 'a') + "\" is 64 bytes; maximum is 63"},
        {"40 two-byte characters",
         [chars](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             // 40 characters are 80 bytes and fail. Non-ASCII characters appear in the message
             // unescaped.
             c.agent.targeting.target_argv_patterns = {chars(40, "\xC3\xA9")};
         },
         "agent.targeting.target_argv_patterns: pattern \"" + chars(40, "\xC3\xA9") + "\" is 80 bytes; maximum is 63"},
        {"control characters quoted",
         [](Config& c) {
             c.agent.targeting.target_cgroups = {"cg"};
             c.agent.targeting.target_argv_patterns = {std::string("\x01") + '\0'};
         },
         "agent.targeting.target_argv_patterns: pattern \"\\u{1}\\0\" is 2 bytes; minimum is 3 (shorter patterns "
         "match too aggressively)"},
        {"patterns alone", [](Config& c) { c.agent.targeting.target_argv_patterns = {"python"}; }, ARGV_ALONE},
        {"fs_lsm with patterns alone fails the pattern rule",
         [](Config& c) {
             // Both fs_lsm and argv-only targeting are set, and ARGV_ALONE is reported, so the
             // argv check runs first.
             c.agent.fs_lsm.enabled = true;
             c.agent.targeting.target_argv_patterns = {"python"};
         },
         ARGV_ALONE},
        {"fs_lsm without targets", [](Config& c) { c.agent.fs_lsm.enabled = true; }, FS_NO_TARGET},
        {"fs_lsm targets only in the deprecated lists",
         [](Config& c) {
             c.agent.fs_lsm.enabled = true;
             // fs_lsm.target_binaries does not count as targeting; only the agent.targeting lists
             // satisfy the requirement.
             c.agent.fs_lsm.target_binaries = {"/bin/x"};
         },
         FS_NO_TARGET},
        {"fs_lsm with a cgroup",
         [](Config& c) {
             c.agent.fs_lsm.enabled = true;
             // One cgroup is enough for fs_lsm.
             c.agent.targeting.target_cgroups = {"cg"};
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = valid_local();
        c.edit(cfg);
        // Copied after the edit, so the comparison below proves validate_config changes nothing.
        const Config before = cfg;
        auto r = validate_config(cfg);
        EXPECT_EQ(cfg, before);
        if (c.error.empty()) {
            // The message is only streamed when the check fails, showing which rule fired
            // unexpectedly.
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            // ASSERT returns from the whole test, skipping later cases, and keeps r.error() from
            // being read on a success.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation);
            EXPECT_EQ(r.error().detail(), c.error);
        }
    }
}

TEST(ConfigError, Forms) {
    const auto v = ConfigError::validation("Korvane URL is required in backend mode");
    EXPECT_EQ(v.message(), "Invalid configuration: Korvane URL is required in backend mode");
    EXPECT_EQ(v.debug(), "Validation(\"Korvane URL is required in backend mode\")");
    EXPECT_EQ(v.to_error().report(), v.message());

    const auto r = ConfigError::read("No such file or directory");
    EXPECT_EQ(r.message(), "Failed to read config file: No such file or directory");
    // causes() lists the ConfigError's message and then its detail; the added context line is not
    // among them.
    const Error chained = Error(r).context("Failed to load configuration");
    EXPECT_EQ(chained.causes(), (std::vector<std::string>{"Failed to read config file: No such file or directory",
                                                          "No such file or directory"}));

    const auto p = ConfigError::parse("missing field `action`");
    EXPECT_EQ(p.message(), "Failed to parse config: missing field `action`");
    EXPECT_EQ(p.debug(), "Parse(\"missing field `action`\")");
}
