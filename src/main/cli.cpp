/*
 * Turns argv into either a Cli value or a CliExit holding text and an exit status, using the CLI11
 * library. build_cli_command and build_subcommands register the program options and the
 * subcommands on one App, binding every option to a field of one Raw, so parsing fills Raw first.
 * parse_cli then maps the single parsed subcommand onto the Commands variant. CLI11's help,
 * version and parse-error exceptions are caught and turned into CliExit values, with usage errors
 * formatted by usage_error. Both builders must run on the same App and Raw before parsing, because
 * parse_cli later asks the returned Commands_ handles which command was given.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include "util/number.hpp"
#include "util/utf8.hpp"

namespace korvane::cli {

namespace {

// Comes from a build-time macro; the -V output is the program name, a space and this text.
constexpr const char* kVersion = KORVANE_VERSION;
constexpr const char* kDescription = "Traffic filtering agent for LLM network access control";

// Handles to each registered subcommand, owned by the App. They are valid only while that App
// lives, and parse_cli calls parsed() on them to learn which command was chosen.
struct Commands_ {
    CLI::App* start;
    CLI::App* stop;
    CLI::App* status;
    CLI::App* validate;
    CLI::App* info;
    CLI::App* show_baseline;
    CLI::App* test_fs_lsm;
    CLI::App* help;
};

// Where the parsed values land before they become a Cli.
struct Raw {
    std::string config = DEFAULT_CONFIG_PATH;
    std::optional<std::string> log_level;
    bool env_only = false;
    std::string deny;
    std::vector<std::string> target, target_cgroup, target_argv_pattern;
    // Kept as text so that the default and a given value both go through parse_unsigned in
    // parse_cli; the seconds_value check has already turned away any given text that
    // parse_unsigned cannot read.
    std::string duration = "30";
    std::vector<std::string> help_topic;
};

// Returns one shared validator, built on first use. CLI11 treats an empty returned string as
// success and any other string as the error message; the second, empty argument is the validator's
// description, so the help text gains nothing.
const CLI::Validator& utf8_text() {
    static const CLI::Validator v(
        [](std::string& s) { return utf8::is_valid(s) ? std::string() : std::string("invalid UTF-8 was detected"); },
        "");
    return v;
}

// Follows the same pattern for --duration: any text parse_unsigned refuses fails, with the
// rejected text quoted in the message.
const CLI::Validator& seconds_value() {
    static const CLI::Validator v(
        [](std::string& s) {
            return parse_unsigned(s) ? std::string() : "invalid value '" + s + "': expected a whole number of seconds";
        },
        "");
    return v;
}

// Options given twice are usage errors, flags included.
CLI::Option* once(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

void build_cli_command(CLI::App& app, Raw& raw) {
    app.name(PROGRAM_NAME);
    app.description(kDescription);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + kVersion, "Print version");
    // Exactly one command is required, so a missing command makes parse throw a ParseError, which
    // parse_cli reports as a usage error.
    app.require_subcommand(1);
    once(app.add_option("-c,--config", raw.config, "Path to configuration file")
             ->type_name("CONFIG")
             ->default_str(DEFAULT_CONFIG_PATH));
    // Bound to an optional, so leaving it out keeps nullopt, and dispatch then falls back to the
    // configured log level.
    once(app.add_option("-l,--log-level", raw.log_level, "Log level (trace, debug, info, warn, error)")
             ->type_name("LOG_LEVEL")
             ->check(utf8_text()));
}

// Registers the eight subcommands and the options of start and test-fs-lsm, all writing into raw.
Commands_ build_subcommands(CLI::App& app, Raw& raw) {
    Commands_ c{};
    c.start = app.add_subcommand("start", "Start the filtering agent");
    once(c.start->add_flag("--env-only", raw.env_only, "Use environment variables only (KORVANE_API_KEY, KORVANE_URL)"));
    c.stop = app.add_subcommand("stop", "Stop the filtering agent");
    c.status = app.add_subcommand("status", "Show agent status");
    c.validate = app.add_subcommand("validate", "Validate configuration file");
    c.info = app.add_subcommand("info", "Show system info and capabilities");
    c.show_baseline = app.add_subcommand(
        "show-baseline",
        "Print the built-in fs_lsm system baseline rules (the rules the agent auto-loads when "
        "`agent.fs_lsm.system_baseline = true`)");
    c.test_fs_lsm = app.add_subcommand(
        "test-fs-lsm",
        "Iteration test for the BPF LSM filesystem control MVP. Loads and attaches the lsm/file_open program, "
        "populates FS_EXACT_PATHS with one deny entry, and sleeps for `--duration` seconds. Use this in QEMU to "
        "verify the BPF LSM pipeline end-to-end. Requires --features ebpf at build time, root at runtime, and BPF "
        "LSM enabled in the kernel cmdline");
    c.test_fs_lsm->group("");  // hidden from the command list
    auto* t = c.test_fs_lsm;
    once(t->add_option("--deny", raw.deny,
                       "Absolute path to deny opens of (becomes one entry in FS_EXACT_PATHS)")
             ->type_name("DENY")
             ->required());
    // Not wrapped in once, so repeating --target appends to the vector. allow_extra_args(false)
    // makes each occurrence take a single value, so a following word is not taken as a second
    // target. parse_cli turns each string into a path.
    t->add_option("--target", raw.target,
                  "Path(s) to the binaries the agent should target (tag at exec → enforce policy on their "
                  "file_open calls). Repeat the flag to add multiple targets, e.g. `--target /root/cat-test "
                  "--target /root/multi-thread-test`. If omitted AND no --target-cgroup is given, defaults to "
                  "/root/cat-test (matches the existing QEMU test harness)")
        ->type_name("TARGET")
        ->allow_extra_args(false);
    t->add_option("--target-cgroup", raw.target_cgroup,
                  "Cgroup v2 path(s) (relative to /sys/fs/cgroup) to target. Repeat to add multiple, e.g. "
                  "`--target-cgroup system.slice/test-target.service`. Used by the fs_lsm-targeting QEMU test to "
                  "verify the cgroup tagging path")
        ->type_name("TARGET_CGROUP")
        ->allow_extra_args(false)
        ->check(utf8_text());
    t->add_option("--target-argv-pattern", raw.target_argv_pattern,
                  "Substring patterns to match against argv at exec time. Repeat the flag for multiple patterns. "
                  "Used by the fs_lsm-targeting QEMU test once the argv tracepoint lands")
        ->type_name("TARGET_ARGV_PATTERN")
        ->allow_extra_args(false)
        ->check(utf8_text());
    once(t->add_option("--duration", raw.duration,
                       "How many seconds to keep the LSM hook attached before exiting cleanly")
             ->type_name("DURATION")
             ->default_str("30")
             ->check(seconds_value()));
    c.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Positional list: the first word names the command whose help to print, and parse_cli reports
    // any second word as an unknown subcommand.
    c.help->add_option("command", raw.help_topic)->type_name("COMMAND");
    return c;
}

// Builds the usage line for an error. After a parse, get_subcommands() lists the subcommands that
// were given, and the loop keeps the last name. With none given, the top-level form with <COMMAND>
// is used; a bad option after `stop` gives "Usage: korvane-agent stop [OPTIONS]".
std::string usage_of(const CLI::App& app) {
    std::string sub;
    for (const auto* s : app.get_subcommands()) sub = s->get_name();
    if (sub.empty()) return std::string("Usage: ") + PROGRAM_NAME + " [OPTIONS] <COMMAND>";
    return std::string("Usage: ") + PROGRAM_NAME + " " + sub + " [OPTIONS]";
}

// Returns status 2 with everything on the error stream: the message, a blank line, the usage line
// and a hint to try --help.
CliExit usage_error(const CLI::App& app, const std::string& message) {
    return CliExit{2, "", "error: " + message + "\n\n" + usage_of(app) + "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

// Builds a fresh App and Raw on every call, so nothing carries over between calls; raw must
// outlive the parse because the options write into it.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    CLI::App app;
    Raw raw;
    build_cli_command(app, raw);
    Commands_ c = build_subcommands(app, raw);

    // With only the program name, the full help goes to the error stream with status 2 instead of
    // a parse error message.
    if (argc <= 1) return CliExit{2, "", app.help()};

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Help requested by flag goes to the output stream with status 0.
        return CliExit{0, app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return CliExit{0, app.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::CallForVersion& e) {
        // The text given to set_version_flag arrives as the exception's message, so it only needs
        // a newline.
        return CliExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        // A word where the command belongs reads better as what it is.
        auto rest = app.remaining();
        // remaining() holds the words CLI11 could not place. If no subcommand matched and the
        // first leftover word is non-empty and does not start with '-', it is reported as an
        // unknown command: `korvane-agent frob` gives "unrecognized subcommand 'frob'" instead of
        // CLI11's own text.
        if (app.get_subcommands().empty() && !rest.empty() && !rest.front().empty() && rest.front()[0] != '-')
            return usage_error(app, "unrecognized subcommand '" + rest.front() + "'");
        return usage_error(app, e.what());
    }

    // `help` is a subcommand rather than a flag, so it parses successfully and has to be answered
    // here, before any Cli is built.
    if (c.help->parsed()) {
        // app.help() would describe the selected `help` command itself.
        if (raw.help_topic.empty()) return CliExit{0, app.get_formatter()->make_help(&app, PROGRAM_NAME, CLI::AppFormatMode::Normal), ""};
        CLI::App* topic = nullptr;
        // get_subcommands({}) with an empty filter lists every registered subcommand, not only the
        // given ones, so `help test-fs-lsm` also finds the hidden command.
        for (auto* sub : app.get_subcommands({}))
            if (sub->get_name() == raw.help_topic.front()) topic = sub;
        if (topic == nullptr) return usage_error(app, "unrecognized subcommand '" + raw.help_topic.front() + "'");
        // Commands have no commands of their own.
        if (raw.help_topic.size() > 1) return usage_error(app, "unrecognized subcommand '" + raw.help_topic[1] + "'");
        // Prints only the named command's help, with the program name as its prefix.
        return CliExit{0, topic->help(PROGRAM_NAME), ""};
    }

    // Exactly one subcommand was parsed and `help` has already returned, so the chain below picks
    // the command and its final branch can only be test-fs-lsm.
    Cli cli;
    cli.config = raw.config;
    cli.log_level = raw.log_level;
    if (c.start->parsed()) {
        cli.command = Start{raw.env_only};
    } else if (c.stop->parsed()) {
        cli.command = Stop{};
    } else if (c.status->parsed()) {
        cli.command = Status{};
    } else if (c.validate->parsed()) {
        cli.command = Validate{};
    } else if (c.info->parsed()) {
        cli.command = Info{};
    } else if (c.show_baseline->parsed()) {
        cli.command = ShowBaseline{};
    } else {
        TestFsLsm t;
        t.deny = raw.deny;
        for (auto& p : raw.target) t.target.emplace_back(p);
        t.target_cgroup = raw.target_cgroup;
        t.target_argv_pattern = raw.target_argv_pattern;
        // Dereferenced without a check: the default "30" and any given value have both already
        // passed seconds_value.
        t.duration = *parse_unsigned(raw.duration);
        cli.command = std::move(t);
    }
    return cli;
}

}  // namespace korvane::cli
