// Reading TOML text into the configuration model: defaults, forms, widths,
// failure texts and the document-order rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/reader.hpp"

using namespace korvane;

namespace {

// The reader's report ends with the message on its last line.
std::string message_of(const std::string& report) {
    // With no newline, the whole report is the message.
    const auto nl = report.rfind('\n');
    return nl == std::string::npos ? report : report.substr(nl + 1);
}

// A reader case: when check is set the text must read and is then inspected; when check is null it
// must fail with error as the report's last line.
struct ReadCase {
    const char* name;
    std::string toml;
    std::function<void(const Config&)> check;  // set when the text reads
    std::string error;                         // the message when it fails
};

// On failure read_config_text returns the report as a plain string; only its last line is
// compared, and the full report is printed when an expectation fails.
void run(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_config_text(c.toml);
        if (c.check) {
            // An ASSERT here returns from run itself, so one case that fails to read skips every
            // later case in the same list.
            ASSERT_TRUE(r.has_value()) << r.error();
            c.check(*r);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(message_of(r.error()), c.error) << r.error();
        }
    }
}

// Shared check that the agent section equals default_agent_config() field for field.
auto agent_is_default = [](const Config& c) { EXPECT_EQ(c.agent, default_agent_config()); };

}  // namespace

// Empty text reads to every default: backend mode, no korvane table, no rules, a Deny default
// policy and no rejection message. The field-by-field checks below also pin the values
// default_agent_config() must hold.
TEST(ConfigRead, EmptyTextGivesEveryDefault) {
    auto r = read_config_text("");
    ASSERT_TRUE(r.has_value());
    const Config& c = *r;
    EXPECT_EQ(c.agent, default_agent_config());
    EXPECT_FALSE(c.korvane.has_value());
    EXPECT_TRUE(c.rules.empty());
    EXPECT_EQ(c.default_policy, Policy::Deny);
    EXPECT_FALSE(c.rejection_message.has_value());

    const AgentConfig& a = c.agent;
    EXPECT_EQ(a.mode, AgentMode::Backend);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.interface, "");
    EXPECT_EQ(a.backend, "auto");
    EXPECT_EQ(a.queue_num, 100);
    EXPECT_EQ(a.parse_error_policy, Policy::Deny);
    EXPECT_TRUE(a.connection_cache.enabled);
    EXPECT_EQ(a.connection_cache.max_entries, 100000u);
    EXPECT_EQ(a.connection_cache.ttl_secs, 300u);
    EXPECT_EQ(a.script.max_abandoned_threads, 10u);
    EXPECT_TRUE(a.dns_blocking.enabled);
    EXPECT_EQ(a.dns_blocking.redirect_ip, "127.127.127.127");
    EXPECT_EQ(a.dns_blocking.dns_ttl, 1u);
    EXPECT_TRUE(a.targeting.target_binaries.empty());
    EXPECT_TRUE(a.targeting.target_cgroups.empty());
    EXPECT_TRUE(a.targeting.target_argv_patterns.empty());
    // fs_lsm is off by default but its system baseline is on, and stats_path is absent rather than
    // empty.
    EXPECT_FALSE(a.fs_lsm.enabled);
    EXPECT_TRUE(a.fs_lsm.system_baseline);
    EXPECT_FALSE(a.fs_lsm.stats_path.has_value());
    EXPECT_TRUE(a.fs_lsm.target_binaries.empty());
}

TEST(ConfigRead, AgentTables) {
    // The reader is lenient for tables: a table-typed key given an empty inline table, an empty
    // array, or a date, time or date-time reads as all defaults, and empty sub-table headers
    // change nothing. Fields left out keep their defaults. Key names match exactly, so differently
    // cased, hyphenated or misspelled keys and unknown tables are skipped without error.
    run({
        {"empty header", "[agent]\n", agent_is_default, ""},
        {"empty inline", "agent = {}\n", agent_is_default, ""},
        {"empty array", "agent = []\n", agent_is_default, ""},
        {"date-time", "agent = 1979-05-27T07:32:00Z\n", agent_is_default, ""},
        {"local date", "agent = 1979-05-27\n", agent_is_default, ""},
        {"empty sub-tables", "[agent.connection_cache]\n[agent.script]\n[agent.dns_blocking]\n[agent.targeting]\n"
                             "[agent.fs_lsm]\n",
         agent_is_default, ""},
        {"sub-tables as empty arrays and date-times",
         "[agent]\nconnection_cache = []\nscript = 07:32:00\ndns_blocking = []\ntargeting = {}\nfs_lsm = []\n",
         agent_is_default, ""},
        {"cache only enabled", "[agent.connection_cache]\nenabled = false\n",
         [](const Config& c) {
             EXPECT_FALSE(c.agent.connection_cache.enabled);
             EXPECT_EQ(c.agent.connection_cache.max_entries, 100000u);
             EXPECT_EQ(c.agent.connection_cache.ttl_secs, 300u);
         },
         ""},
        {"dns only ttl", "[agent.dns_blocking]\ndns_ttl = 5\n",
         [](const Config& c) {
             EXPECT_TRUE(c.agent.dns_blocking.enabled);
             EXPECT_EQ(c.agent.dns_blocking.redirect_ip, "127.127.127.127");
             EXPECT_EQ(c.agent.dns_blocking.dns_ttl, 5u);
         },
         ""},
        {"array form", "agent = [\"local\", \"debug\"]\n",
         [](const Config& c) {
             // A table may also be written as an array whose elements fill the fields by position,
             // starting with mode and then log_level; fields past the array's end keep their
             // defaults.
             AgentConfig want;
             want.mode = AgentMode::Local;
             want.log_level = "debug";
             EXPECT_EQ(c.agent, want);
         },
         ""},
        {"array form beyond eleven keys is not read",
         "agent = [\"local\", \"warn\", \"eth0\", \"nfqueue\", 7, \"allow\", [false], [3], {}, [], [true], "
         "\"extra\", 1.5, {x = 1}]\n",
         [](const Config& c) {
             // Positions run mode, log_level, interface, backend, queue_num, parse_error_policy,
             // then connection_cache, script, dns_blocking, targeting and fs_lsm, each sub-table
             // itself positional, so [false] disables the cache, [3] sets max_abandoned_threads
             // and [true] enables fs_lsm. Elements past the eleventh are not read, so their odd
             // kinds cause no failure.
             EXPECT_EQ(c.agent.mode, AgentMode::Local);
             EXPECT_EQ(c.agent.interface, "eth0");
             EXPECT_EQ(c.agent.backend, "nfqueue");
             EXPECT_EQ(c.agent.queue_num, 7);
             EXPECT_EQ(c.agent.parse_error_policy, Policy::Allow);
             EXPECT_FALSE(c.agent.connection_cache.enabled);
             EXPECT_EQ(c.agent.script.max_abandoned_threads, 3u);
             EXPECT_TRUE(c.agent.fs_lsm.enabled);
         },
         ""},
        {"texts as written",
         "[agent]\nlog_level = \"DEBUG\"\nbackend = \"no-such\"\n[agent.dns_blocking]\nredirect_ip = \"nope\"\n",
         [](const Config& c) {
             // The reader stores texts as written, with no case folding and no check of log level,
             // backend or IP; such checks come later, in the loader's validation.
             EXPECT_EQ(c.agent.log_level, "DEBUG");
             EXPECT_EQ(c.agent.backend, "no-such");
             EXPECT_EQ(c.agent.dns_blocking.redirect_ip, "nope");
         },
         ""},
        {"unknown keys are passed over",
         "Agent = 5\n[agent]\nqueue-num = 7\nMode = \"local\"\nwhatever = { a = [1, {b = 2}] }\n"
         "[agent.nothing.deeper]\nx = 1\n[agent.fs_lsm]\nenabeld = true\n[elsewhere]\nq = 1\n",
         agent_is_default, ""},
        {"empty rejection message is present", "rejection_message = \"\"\n",
         [](const Config& c) { EXPECT_EQ(c.rejection_message, std::optional<std::string>("")); }, ""},
        {"top-level policy", "default_policy = \"allow\"\n",
         [](const Config& c) { EXPECT_EQ(c.default_policy, Policy::Allow); }, ""},
    });
}

TEST(ConfigRead, IntegerWidths) {
    // Each integer must fit its field's type as named in the message (u16, u32, u64, usize or
    // i32). Negatives fail for unsigned fields, and floats or quoted numbers are never converted.
    // The largest u64 accepted is 9223372036854775807, because TOML integers are signed 64-bit.
    run({
        {"u16 max", "[agent]\nqueue_num = 65535\n", [](const Config& c) { EXPECT_EQ(c.agent.queue_num, 65535); }, ""},
        {"u16 above", "[agent]\nqueue_num = 65536\n", nullptr, "invalid value: integer `65536`, expected u16"},
        {"u16 negative", "[agent]\nqueue_num = -1\n", nullptr, "invalid value: integer `-1`, expected u16"},
        {"u16 float", "[agent]\nqueue_num = 100.0\n", nullptr, "invalid type: floating point `100.0`, expected u16"},
        {"u16 string", "[agent]\nqueue_num = \"100\"\n", nullptr, "invalid type: string \"100\", expected u16"},
        {"u32 bounds", "[agent.dns_blocking]\ndns_ttl = 4294967295\n",
         [](const Config& c) { EXPECT_EQ(c.agent.dns_blocking.dns_ttl, 4294967295u); }, ""},
        {"u32 zero", "[agent.dns_blocking]\ndns_ttl = 0\n",
         [](const Config& c) { EXPECT_EQ(c.agent.dns_blocking.dns_ttl, 0u); }, ""},
        {"u32 above", "[agent.dns_blocking]\ndns_ttl = 4294967296\n", nullptr,
         "invalid value: integer `4294967296`, expected u32"},
        {"u64 and usize take zero", "[agent.connection_cache]\nmax_entries = 0\nttl_secs = 0\n",
         [](const Config& c) {
             EXPECT_EQ(c.agent.connection_cache.max_entries, 0u);
             EXPECT_EQ(c.agent.connection_cache.ttl_secs, 0u);
         },
         ""},
        {"u64 largest TOML integer", "[korvane]\ntimeout_secs = 9223372036854775807\n",
         [](const Config& c) { EXPECT_EQ(c.korvane->timeout_secs, 9223372036854775807u); }, ""},
        {"u64 negative", "[agent.connection_cache]\nttl_secs = -1\n", nullptr,
         "invalid value: integer `-1`, expected u64"},
        {"usize negative", "[agent.script]\nmax_abandoned_threads = -1\n", nullptr,
         "invalid value: integer `-1`, expected usize"},
        {"usize any size", "[agent.script]\nmax_abandoned_threads = 1000\n",
         [](const Config& c) { EXPECT_EQ(c.agent.script.max_abandoned_threads, 1000u); }, ""},
        {"port bounds", "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\nport = 0\n"
                        "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\nport = 65535\n",
         [](const Config& c) {
             // port is optional, so a given 0 is present and distinct from an absent port.
             EXPECT_EQ(c.rules.at(0).port, std::optional<std::uint16_t>(0));
             EXPECT_EQ(c.rules.at(1).port, std::optional<std::uint16_t>(65535));
         },
         ""},
        {"port above", "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\nport = 65536\n", nullptr,
         "invalid value: integer `65536`, expected u16"},
        {"port quoted", "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\nport = \"443\"\n", nullptr,
         "invalid type: string \"443\", expected u16"},
        {"priority negative", "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\npriority = -5\n",
         [](const Config& c) { EXPECT_EQ(c.rules.at(0).priority, -5); }, ""},
        {"priority extremes",
         "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\npriority = -2147483648\n"
         "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\npriority = 2147483647\n",
         [](const Config& c) {
             // priority is the signed field here and takes the full i32 range; 2147483648 is one
             // past it and fails.
             EXPECT_EQ(c.rules.at(0).priority, INT32_MIN);
             EXPECT_EQ(c.rules.at(1).priority, INT32_MAX);
         },
         ""},
        {"priority above", "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\npriority = 2147483648\n",
         nullptr, "invalid value: integer `2147483648`, expected i32"},
        {"script timeout zero", "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\nscript_timeout_ms = 0\n",
         [](const Config& c) { EXPECT_EQ(c.rules.at(0).script_timeout_ms, 0u); }, ""},
        {"script timeout negative",
         "[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\nscript_timeout_ms = -1\n", nullptr,
         "invalid value: integer `-1`, expected u64"},
    });
}

TEST(ConfigRead, WrongKinds) {
    // A wrong kind names the expected struct or type in the message. A date-time given for a text
    // field is reported as a map, while the same value for a table-typed key reads as defaults.
    // String values in the message keep their escapes, as the last case checks.
    run({
        {"string for agent", "agent = \"x\"\n", nullptr, "invalid type: string \"x\", expected struct AgentConfig"},
        {"integer for cache", "[agent]\nconnection_cache = 5\n", nullptr,
         "invalid type: integer `5`, expected struct ConnectionCacheConfig"},
        {"boolean for dns", "[agent]\ndns_blocking = true\n", nullptr,
         "invalid type: boolean `true`, expected struct DnsBlockingConfig"},
        {"float for script", "[agent]\nscript = 1.5\n", nullptr,
         "invalid type: floating point `1.5`, expected struct ScriptConfig"},
        {"string for fs_lsm", "[agent]\nfs_lsm = \"on\"\n", nullptr,
         "invalid type: string \"on\", expected struct FsLsmConfig"},
        {"string for targeting", "[agent]\ntargeting = \"x\"\n", nullptr,
         "invalid type: string \"x\", expected struct TargetingConfig"},
        {"string for korvane", "korvane = \"x\"\n", nullptr, "invalid type: string \"x\", expected struct KorvaneConfig"},
        {"rules table", "[rules]\nname = \"x\"\n", nullptr, "invalid type: map, expected a sequence"},
        {"rule string", "rules = [\"x\"]\n", nullptr, "invalid type: string \"x\", expected struct LocalRule"},
        {"string for boolean", "[agent.fs_lsm]\nenabled = \"true\"\n", nullptr,
         "invalid type: string \"true\", expected a boolean"},
        {"integer for text", "[agent]\nlog_level = 3\n", nullptr, "invalid type: integer `3`, expected a string"},
        {"array for text", "[agent]\ninterface = [\"eth0\"]\n", nullptr, "invalid type: sequence, expected a string"},
        {"table for text", "[agent]\nbackend = { a = 1 }\n", nullptr, "invalid type: map, expected a string"},
        {"date-time for text", "rejection_message = 2024-01-01T00:00:00\n", nullptr,
         "invalid type: map, expected a string"},
        {"integer in list", "[agent.targeting]\ntarget_binaries = [1]\n", nullptr,
         "invalid type: integer `1`, expected a string"},
        {"string for list", "[agent.targeting]\ntarget_cgroups = \"a\"\n", nullptr,
         "invalid type: string \"a\", expected a sequence"},
        {"quoted escapes", "[agent]\nlog_level = \"x\"\nqueue_num = \"a\\\"b\\\\c\\td\"\n", nullptr,
         "invalid type: string \"a\\\"b\\\\c\\td\", expected u16"},
    });
}

TEST(ConfigRead, Enumerations) {
    const std::string rule = "[[rules]]\ndestination_pattern = \"a\"\n";
    // Builds a check that the first rule's action is p.
    auto action_is = [](Policy p) { return [p](const Config& c) { EXPECT_EQ(c.rules.at(0).action, p); }; };
    // Enumerations match only their exact lower-case names. Besides a string, a value may be a
    // table with exactly one key naming the variant, whose value must be an empty table or empty
    // array, whether written inline, as a header or by dotted key; an array of tables there is
    // refused. A value that is neither string nor table, dates and arrays included, fails with
    // "wanted string or table".
    run({
        {"text", rule + "action = \"allow\"\n", action_is(Policy::Allow), ""},
        {"capitalised", rule + "action = \"Allow\"\n", nullptr, "unknown variant `Allow`, expected `allow` or `deny`"},
        {"upper case", rule + "action = \"DENY\"\n", nullptr, "unknown variant `DENY`, expected `allow` or `deny`"},
        {"leading blank", rule + "action = \" deny\"\n", nullptr,
         "unknown variant ` deny`, expected `allow` or `deny`"},
        {"rule type", rule + "action = \"deny\"\nrule_type = \"Script\"\n", nullptr,
         "unknown variant `Script`, expected `simple` or `script`"},
        {"mode", "[agent]\nmode = \"Local\"\n", nullptr, "unknown variant `Local`, expected `backend` or `local`"},
        {"one entry, empty inline table", rule + "action = { allow = {} }\n", action_is(Policy::Allow), ""},
        {"one entry, empty array", rule + "action = { deny = [] }\n", action_is(Policy::Deny), ""},
        {"one entry as a table", "[[rules]]\ndestination_pattern = \"a\"\n[rules.action.allow]\n",
         action_is(Policy::Allow), ""},
        {"one entry by dotted key", "[korvane]\nfallback_policy.allow = {}\n",
         [](const Config& c) { EXPECT_EQ(c.korvane->fallback_policy, Policy::Allow); }, ""},
        {"one entry, unknown key", rule + "action = { Allow = {} }\n", nullptr,
         "unknown variant `Allow`, expected `allow` or `deny`"},
        {"no entry", rule + "action = {}\n", nullptr, "wanted exactly 1 element, found 0 elements"},
        {"two entries", rule + "action = { allow = {}, deny = {} }\n", nullptr,
         "wanted exactly 1 element, more than 1 element"},
        {"non-empty table value", rule + "action = { allow = { x = 1 } }\n", nullptr, "expected empty table"},
        {"non-empty array value", rule + "action = { allow = [1] }\n", nullptr, "expected empty table"},
        {"array of tables value", "[[rules]]\ndestination_pattern = \"a\"\n[[rules.action.deny]]\n", nullptr,
         "expected empty array"},
        {"string value", rule + "action = { allow = \"x\" }\n", nullptr, "expected table, found string"},
        {"integer value", rule + "action = { allow = 1 }\n", nullptr, "expected table, found integer"},
        {"integer", rule + "action = 1\n", nullptr, "wanted string or table"},
        {"float", "default_policy = 1.0\n", nullptr, "wanted string or table"},
        {"boolean", "[agent]\nparse_error_policy = true\n", nullptr, "wanted string or table"},
        {"date-time", "default_policy = 1979-05-27\n", nullptr, "wanted string or table"},
        {"array", "default_policy = [\"deny\"]\n", nullptr, "wanted string or table"},
    });
}

TEST(ConfigRead, Rules) {
    // A rule needs action and destination_pattern, all other keys default, and rules stay in file
    // order whatever their priority. In array form name, action and destination_pattern are
    // required positions and elements past the twelfth are ignored. The first rule that fails ends
    // the read, so a later bad rule goes unreported.
    run({
        {"required keys only", "[[rules]]\naction = \"allow\"\ndestination_pattern = \"*.x\"\n",
         [](const Config& c) {
             ASSERT_EQ(c.rules.size(), 1u);
             LocalRule want;
             want.action = Policy::Allow;
             want.destination_pattern = "*.x";
             EXPECT_EQ(c.rules[0], want);
             // These pin LocalRule's own defaults, which the reader keeps for missing keys.
             EXPECT_EQ(want.name, "unnamed");
             EXPECT_EQ(want.script_timeout_ms, 100u);
         },
         ""},
        {"every key",
         "[[rules]]\nname = \"n\"\naction = \"deny\"\ndestination_pattern = \"p\"\naccess_type = \"file\"\nport = 443\n"
         "protocol = \"tcp\"\npriority = 3\nis_active = false\nrule_type = \"script\"\nscript_code = \"'allow'\"\n"
         "script_timeout_ms = 50\nrejection_message = \"no\"\n",
         [](const Config& c) {
             const auto& r = c.rules.at(0);
             EXPECT_EQ(r.name, "n");
             EXPECT_EQ(r.access_type, "file");
             EXPECT_EQ(r.port, std::optional<std::uint16_t>(443));
             EXPECT_EQ(r.protocol, "tcp");
             EXPECT_EQ(r.priority, 3);
             EXPECT_FALSE(r.is_active);
             EXPECT_EQ(r.rule_type, RuleType::Script);
             EXPECT_EQ(r.script_code, std::optional<std::string>("'allow'"));
             EXPECT_EQ(r.script_timeout_ms, 50u);
             EXPECT_EQ(r.rejection_message, std::optional<std::string>("no"));
         },
         ""},
        {"file order kept", "[[rules]]\nname=\"b\"\naction=\"deny\"\ndestination_pattern=\"x\"\npriority=1\n"
                            "[[rules]]\nname=\"a\"\naction=\"deny\"\ndestination_pattern=\"x\"\npriority=9\n",
         [](const Config& c) {
             ASSERT_EQ(c.rules.size(), 2u);
             EXPECT_EQ(c.rules[0].name, "b");
             EXPECT_EQ(c.rules[1].name, "a");
         },
         ""},
        {"neither required key", "[[rules]]\nname = \"x\"\n", nullptr, "missing field `action`"},
        {"action alone", "[[rules]]\naction = \"deny\"\n", nullptr, "missing field `destination_pattern`"},
        {"capitalised key ignored", "[[rules]]\nName = \"x\"\naction = \"deny\"\ndestination_pattern = \"a\"\n"
                                    "Extra = { a = [1] }\nlist = [[1], {}]\n",
         [](const Config& c) { EXPECT_EQ(c.rules.at(0).name, "unnamed"); }, ""},
        {"date-time rule", "rules = [1979-05-27T00:00:00Z]\n", nullptr, "missing field `action`"},
        {"array, empty", "rules = [[]]\n", nullptr, "invalid length 1, expected struct LocalRule with 12 elements"},
        {"array, name only", "rules = [[\"n\"]]\n", nullptr,
         "invalid length 1, expected struct LocalRule with 12 elements"},
        {"array, name and action", "rules = [[\"n\", \"allow\"]]\n", nullptr,
         "invalid length 2, expected struct LocalRule with 12 elements"},
        {"array, three values", "rules = [[\"n\", \"allow\", \"*.x\"]]\n",
         [](const Config& c) {
             // Three elements give name, action and pattern; the rest take defaults, so the rule
             // equals a default LocalRule with those three set.
             LocalRule want;
             want.name = "n";
             want.action = Policy::Allow;
             want.destination_pattern = "*.x";
             EXPECT_EQ(c.rules.at(0), want);
         },
         ""},
        {"array, thirteenth ignored",
         "rules = [[\"n\", \"allow\", \"p\", \"network\", 80, \"tcp\", 1, true, \"simple\", \"c\", 5, \"m\", "
         "{ not = \"read\" }]]\n",
         [](const Config& c) {
             // The positional order is name, action, pattern, access type, port, protocol,
             // priority, is_active, rule type, script code, script timeout and rejection message,
             // so port is fifth and the message twelfth.
             EXPECT_EQ(c.rules.at(0).port, std::optional<std::uint16_t>(80));
             EXPECT_EQ(c.rules.at(0).rejection_message, std::optional<std::string>("m"));
         },
         ""},
        {"array element failure", "rules = [[\"n\", \"allow\", 5]]\n", nullptr,
         "invalid type: integer `5`, expected a string"},
        {"first failing rule ends the read",
         "[[rules]]\naction = \"deny\"\n[[rules]]\naction = \"bad\"\ndestination_pattern = \"x\"\n", nullptr,
         "missing field `destination_pattern`"},
    });
}

TEST(ConfigRead, KorvaneAndFileAccessTables) {
    // An empty korvane table or array yields a default KorvaneConfig: an empty api key, the
    // service URLs, timeouts of 45 and 600 seconds and a Deny fallback.
    auto korvane_default = [](const Config& c) {
        ASSERT_TRUE(c.korvane.has_value());
        EXPECT_EQ(*c.korvane, KorvaneConfig{});
        EXPECT_EQ(c.korvane->api_key, "");
        EXPECT_EQ(c.korvane->url, DEFAULT_SERVICE_URL);
        EXPECT_EQ(c.korvane->ws_url, DEFAULT_SERVICE_WS_URL);
        EXPECT_EQ(c.korvane->timeout_secs, 45u);
        EXPECT_EQ(c.korvane->access_request_timeout_secs, 600u);
        EXPECT_EQ(c.korvane->fallback_policy, Policy::Deny);
    };
    run({
        {"empty table", "[korvane]\n", korvane_default, ""},
        {"empty array", "korvane = []\n", korvane_default, ""},
        {"array prefix", "korvane = [\"k\", \"https://u\", \"\"]\n",
         [](const Config& c) {
             // The korvane array fills api_key, url and ws_url by position; an empty ws_url is
             // kept as "" rather than defaulted.
             EXPECT_EQ(c.korvane->api_key, "k");
             EXPECT_EQ(c.korvane->url, "https://u");
             EXPECT_EQ(c.korvane->ws_url, "");
             EXPECT_EQ(c.korvane->timeout_secs, 45u);
         },
         ""},
        {"fs_lsm keys",
         "[agent.fs_lsm]\nenabled = true\nsystem_baseline = false\nstats_path = \"/tmp/s.json\"\n"
         "target_binaries = [\"/usr/bin/x\"]\n",
         [](const Config& c) {
             EXPECT_TRUE(c.agent.fs_lsm.enabled);
             EXPECT_FALSE(c.agent.fs_lsm.system_baseline);
             EXPECT_EQ(c.agent.fs_lsm.stats_path, std::optional<std::string>("/tmp/s.json"));
             EXPECT_EQ(c.agent.fs_lsm.target_binaries, std::vector<std::string>{"/usr/bin/x"});
         },
         ""},
        {"fs_lsm positional", "[agent]\nfs_lsm = [true, [], [\"cg\"]]\n",
         [](const Config& c) {
             // The third position of the fs_lsm array fills target_cgroups, while system_baseline,
             // not given, keeps its default true.
             EXPECT_TRUE(c.agent.fs_lsm.enabled);
             EXPECT_EQ(c.agent.fs_lsm.target_cgroups, std::vector<std::string>{"cg"});
             EXPECT_TRUE(c.agent.fs_lsm.system_baseline);
         },
         ""},
        {"targeting keeps duplicates and relative paths",
         "[agent.targeting]\ntarget_cgroups = [\"a\", \"a\"]\ntarget_binaries = [\"rel/x\", \"\"]\n",
         [](const Config& c) {
             // The reader keeps targeting lists as written, including duplicates, relative paths
             // and empty paths.
             EXPECT_EQ(c.agent.targeting.target_cgroups, (std::vector<std::string>{"a", "a"}));
             EXPECT_EQ(c.agent.targeting.target_binaries, (std::vector<std::string>{"rel/x", ""}));
         },
         ""},
    });
}

TEST(ConfigRead, FirstFailureInDocumentOrder) {
    // When several values are bad, the one earliest in the text is reported, however the parsed
    // table orders its keys or sub-tables. This holds across top-level tables and for keys within
    // one rule, and a bad value outranks a missing required field in the same table.
    run({
        // toml++ holds dns_blocking before queue_num; the document has them the other way round.
        {"value before sub-table", "[agent]\nqueue_num = \"x\"\n[agent.dns_blocking]\ndns_ttl = -1\n", nullptr,
         "invalid type: string \"x\", expected u16"},
        {"sub-table before value", "[agent.dns_blocking]\ndns_ttl = -1\n[agent]\nqueue_num = \"x\"\n", nullptr,
         "invalid value: integer `-1`, expected u32"},
        {"tables across the root", "[korvane]\ntimeout_secs = -3\n[agent]\nmode = \"x\"\n", nullptr,
         "invalid value: integer `-3`, expected u64"},
        {"sub-table far from its table",
         "[agent.dns_blocking]\ndns_ttl = 5\n[korvane]\ntimeout_secs = -3\n[agent]\nqueue_num = \"x\"\n", nullptr,
         "invalid value: integer `-3`, expected u64"},
        {"value failure before a missing field",
         "[[rules]]\naction = \"bad\"\n", nullptr, "unknown variant `bad`, expected `allow` or `deny`"},
        {"keys within one table", "[[rules]]\nrule_type = \"x\"\naction = \"y\"\ndestination_pattern = \"a\"\n",
         nullptr, "unknown variant `x`, expected `simple` or `script`"},
    });
}

TEST(ConfigRead, MalformedTextAndReport) {
    // Malformed TOML, such as a repeated key, a redefined table, a missing value or an integer
    // beyond 64 bits, fails before any field is read, with a report starting "TOML parse error at
    // line ".
    for (const char* text : {"[agent]\nmode = \"local\"\nmode = \"local\"\n", "[agent]\n[agent]\n", "a = \n",
                             "x = 99999999999999999999\n"}) {
        SCOPED_TRACE(text);
        auto r = read_config_text(text);
        ASSERT_FALSE(r.has_value());
        // rfind at position 0 serves as a starts-with check.
        EXPECT_EQ(r.error().rfind("TOML parse error at line ", 0), 0u) << r.error();
    }
    auto rule = read_config_text("[[rules]]\naction = \"deny\"\ndestination_pattern = \"a\"\n"
                                 "[[rules]]\naction = { allow = 1 }\n");
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(rule.error().substr(0, rule.error().find('\n')),
              "TOML parse error at line 5, column 20, in `rules[1].action`");
    auto r = read_config_text("[agent]\nqueue_num = \"x\"\n");
    ASSERT_FALSE(r.has_value());
    // The full report is a header with line, 1-based column and key path, then a gutter showing
    // the source line with carets under the value, then the message. Here "queue_num = " is 12
    // characters, so the value starts at column 13, and the three carets span "x" with its quotes.
    EXPECT_EQ(r.error(),
              "TOML parse error at line 2, column 13, in `agent.queue_num`\n"
              "  |\n"
              "2 | queue_num = \"x\"\n"
              "  |             ^^^\n"
              "invalid type: string \"x\", expected u16");
}
