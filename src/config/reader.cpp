/*
 * Turns TOML text into a Config: toml++ parses it, then each record type is read through a table
 * of field specs. Every reader returns a value or a Failure holding a message, the source region
 * of the offending node and a key path that grows innermost first as the failure travels up
 * through under. read_record reads a RecordSpec from a table, from an array by position, or from a
 * date-time as an empty table. read_config_text keeps one failure and formats it as a report
 * quoting the source line with carets under the value. Keys no spec names are ignored.
 */
#include "config/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "util/debug_quote.hpp"

namespace korvane {

namespace {

// path is appended on the way out, so a failure at rules[2].action holds ["action", "[2]",
// "rules"].
struct Failure {
    std::string message;
    toml::source_region where;       // begin.line == 0 when unknown
    std::vector<std::string> path;   // keys leading to the value, innermost first
};

// Takes the error out of a failed result and adds one step to its path; only called on results
// known to have failed.
template <class T>
Unexpected<Failure> under(std::string step, T&& failed) {
    Failure f = std::forward<T>(failed).error();
    f.path.push_back(std::move(step));
    return Unexpected(std::move(f));
}

template <class T>
using Read = Expected<T, Failure>;

// Keeps the node's source region so the report can point at the value itself.
Unexpected<Failure> fail_at(const toml::node& n, std::string message) {
    return Unexpected(Failure{std::move(message), n.source(), {}});
}

bool is_date_time(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

// Fixed notation, with ".0" added to whole numbers: 3 becomes "3.0". 512 bytes fit any double in
// fixed form; the fmt fallback covers a failed conversion.
std::string fmt_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// How a failure names the value it found.
std::string describe(const toml::node& n) {
    // Strings are quoted with debug_quote so control characters in the value stay visible in the
    // message.
    if (auto* s = n.as_string()) return "string " + debug_quote(s->get(), QuoteStyle::NonPrinting);
    if (auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", fmt_float(f->get()));
    if (auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
    if (n.is_array()) return "sequence";
    // Tables and date-times both read as "map".
    return "map";  // tables and date-times
}

Unexpected<Failure> invalid_type(const toml::node& n, std::string_view expected) {
    return fail_at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

// Table entries in document order: toml++ keeps them sorted by name, so sort
// by where each key first appears.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& t) {
    // The stable sort keeps toml++'s order for keys whose positions compare equal.
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    out.reserve(t.size());
    for (auto&& [k, v] : t) out.emplace_back(&k, &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });
    return out;
}

bool stands_before(const Failure& a, const Failure& b) {
    const auto& pa = a.where.begin;
    const auto& pb = b.where.begin;
    // An unknown position never stands first: a known one is earlier than an unknown one, and of
    // two unknowns the failure already kept stays.
    if (pa.line == 0) return false;
    if (pb.line == 0) return true;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
}

// ---- scalars -------------------------------------------------------------

Read<bool> read_bool(const toml::node& n) {
    if (auto* b = n.as_boolean()) return b->get();
    return invalid_type(n, "a boolean");
}

Read<std::string> read_string(const toml::node& n) {
    if (auto* s = n.as_string()) return s->get();
    return invalid_type(n, "a string");
}

Read<std::optional<std::string>> read_opt_string(const toml::node& n) {
    auto s = read_string(n);
    if (!s) return Unexpected(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
}

Read<std::int64_t> read_integer(const toml::node& n, std::int64_t min, std::int64_t max, std::string_view type) {
    auto* i = n.as_integer();
    if (!i) return invalid_type(n, type);
    const std::int64_t v = i->get();
    // Out of range keeps the type name in the message: port = 70000 gives "invalid value: integer
    // `70000`, expected u16".
    if (v < min || v > max) return fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", v, type));
    return v;
}

template <class U>
Read<U> read_unsigned(const toml::node& n, std::string_view type) {
    // toml++ integers are 64-bit signed, so the bound of u64 and usize is clamped to INT64_MAX;
    // for u16 it stays 65535. The lower bound 0 rejects negatives.
    constexpr std::uint64_t umax = std::numeric_limits<U>::max();
    constexpr std::int64_t max =
        umax > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(umax);
    auto v = read_integer(n, 0, max, type);
    if (!v) return Unexpected(std::move(v).error());
    return static_cast<U>(*v);
}

Read<std::uint16_t> read_u16(const toml::node& n) { return read_unsigned<std::uint16_t>(n, "u16"); }
Read<std::uint32_t> read_u32(const toml::node& n) { return read_unsigned<std::uint32_t>(n, "u32"); }
Read<std::uint64_t> read_u64(const toml::node& n) { return read_unsigned<std::uint64_t>(n, "u64"); }
// usize reads into 64 bits with its own name in messages.
Read<std::uint64_t> read_usize(const toml::node& n) { return read_unsigned<std::uint64_t>(n, "usize"); }

Read<std::int32_t> read_i32(const toml::node& n) {
    auto v = read_integer(n, INT32_MIN, INT32_MAX, "i32");
    if (!v) return Unexpected(std::move(v).error());
    return static_cast<std::int32_t>(*v);
}

// A key that is present always gives an engaged optional; an absent key leaves the record's
// default.
Read<std::optional<std::uint16_t>> read_opt_u16(const toml::node& n) {
    auto v = read_u16(n);
    if (!v) return Unexpected(std::move(v).error());
    return std::optional<std::uint16_t>(*v);
}

template <class T>
using Reader = Read<T> (*)(const toml::node&);

template <class T>
Read<std::vector<T>> read_list(const toml::node& n, Reader<T> element) {
    // Stops at the first failing element and tags it with its index, e.g. "[2]".
    auto* a = n.as_array();
    if (!a) return invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        auto v = element(*a->get(i));
        if (!v) return under(fmt::format("[{}]", i), std::move(v));
        out.push_back(std::move(*v));
    }
    return out;
}

Read<std::vector<std::string>> read_string_list(const toml::node& n) { return read_list<std::string>(n, read_string); }

// ---- enumerations --------------------------------------------------------

const char* kind_name(const toml::node& n) {
    // The name used in "expected table, found ..."; anything not listed before is a date or time.
    if (n.is_string()) return "string";
    if (n.is_integer()) return "integer";
    if (n.is_floating_point()) return "float";
    if (n.is_boolean()) return "boolean";
    if (n.is_array()) return "array";
    if (n.is_table()) return "table";
    return "datetime";
}

// A string naming the value, or a table of exactly one entry whose key names
// it and whose value is empty.
template <class E>
Read<E> read_enum(const toml::node& n, Expected<E, std::string> (*from_text)(std::string_view)) {
    auto by_name = [&](std::string_view name, const toml::node& at) -> Read<E> {
        auto v = from_text(name);
        if (!v) return fail_at(at, std::move(v).error());
        return *v;
    };
    // Accepts action = "deny" or action = { deny = {} }; the text is checked first, so an unknown
    // name is reported at the outer node before its value is looked at.
    if (auto* s = n.as_string()) return by_name(s->get(), n);
    auto* t = n.as_table();
    if (!t) return fail_at(n, "wanted string or table");
    if (t->empty()) return fail_at(n, "wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) return fail_at(n, "wanted exactly 1 element, more than 1 element");
    const auto entry = t->begin();  // its proxy pair lives inside the iterator
    const auto& key = entry->first;
    const toml::node& value = entry->second;
    auto v = by_name(key.str(), n);
    if (!v) return v;
    // { allow = { x = 1 } } fails with "expected empty table" at the inner value.
    if (auto* inner = value.as_table()) {
        if (!inner->empty()) return fail_at(value, "expected empty table");
    } else if (auto* arr = value.as_array()) {
        // An array of tables written with [[...]] headers is not inline.
        const bool of_headers =
            !arr->empty() && arr->is_array_of_tables() && !arr->front().as_table()->is_inline();
        if (of_headers) return fail_at(value, "expected empty array");
        if (!arr->empty()) return fail_at(value, "expected empty table");
    } else {
        // { allow = 1 } fails with "expected table, found integer".
        return fail_at(value, fmt::format("expected table, found {}", kind_name(value)));
    }
    return v;
}

Read<Policy> read_policy(const toml::node& n) { return read_enum<Policy>(n, parse_policy_str); }
Read<AgentMode> read_agent_mode(const toml::node& n) { return read_enum<AgentMode>(n, parse_agent_mode_str); }

// Names are matched exactly, case included, and the error lists both accepted names.
Expected<RuleType, std::string> parse_rule_type(std::string_view s) {
    if (s == "simple") return RuleType::Simple;
    if (s == "script") return RuleType::Script;
    return Unexpected("unknown variant `" + std::string(s) + "`, expected `simple` or `script`");
}
Read<RuleType> read_rule_type(const toml::node& n) { return read_enum<RuleType>(n, parse_rule_type); }

// ---- records -------------------------------------------------------------

template <class R>
struct Field {
    std::string_view key;
    // Stores the read value into the record; on failure the member keeps its default.
    std::function<Read<void>(R&, const toml::node&)> read;
    // Only checked once every key of a table has been read, or by position for the array form.
    bool required = false;
};

template <class R, class V>
Field<R> field(std::string_view key, V R::*member, Reader<V> reader, bool required = false) {
    return Field<R>{key,
                    [member, reader](R& rec, const toml::node& n) -> Read<void> {
                        auto v = reader(n);
                        if (!v) return Unexpected(std::move(v).error());
                        rec.*member = std::move(*v);
                        return {};
                    },
                    required};
}

template <class R>
struct RecordSpec {
    // The record's name as used in "struct ..." messages.
    std::string_view name;  // "LocalRule"
    std::vector<Field<R>> fields;
};

template <class R>
Read<R> read_record(const toml::node& n, const RecordSpec<R>& spec) {
    // Value-initialized, so every field not given keeps the default of R.
    R rec{};
    // Marks fields read without error; a field that failed stays unmarked.
    std::vector<bool> given(spec.fields.size(), false);
    auto missing_required = [&]() -> Read<R> {
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (spec.fields[i].required && !given[i])
                return fail_at(n, fmt::format("missing field `{}`", spec.fields[i].key));
        }
        return rec;
    };

    if (auto* t = n.as_table()) {
        // A table's sub-tables may stand anywhere in the document (a header
        // further down, or before the table's own header), so every key is
        // read and the failure standing first in the text wins.
        std::optional<Failure> first;
        for (const auto& [key, value] : entries_in_document_order(*t)) {
            const auto it = std::find_if(spec.fields.begin(), spec.fields.end(),
                                         [&](const Field<R>& f) { return f.key == key->str(); });
            // Because of this skip, a misspelled key is silently ignored rather than reported.
            if (it == spec.fields.end()) continue;  // keys the record does not name are passed over
            const auto idx = static_cast<std::size_t>(it - spec.fields.begin());
            if (given[idx]) return fail_at(*value, fmt::format("duplicate field `{}`", it->key));
            if (auto r = it->read(rec, *value); !r) {
                auto f = under(std::string(it->key), std::move(r)).error();
                // Of several failures the one earliest in the text wins, whatever order the keys
                // were read in.
                if (!first || stands_before(f, *first)) first = std::move(f);
                continue;
            }
            given[idx] = true;
        }
        // Any read failure is reported before a missing required field.
        if (first) return Unexpected(std::move(*first));
        return missing_required();
    }
    if (auto* a = n.as_array()) {
        // The array form is positional in spec order, and elements past the spec's count are
        // ignored.
        const std::size_t count = std::min(a->size(), spec.fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            // Unlike the table form, the first failing element ends the read.
            if (auto r = spec.fields[i].read(rec, *a->get(i)); !r) return under(std::string(spec.fields[i].key), std::move(r));
            given[i] = true;
        }
        // Named by the position of the first required field the array lacks.
        for (std::size_t i = count; i < spec.fields.size(); ++i) {
            // ["x", "allow"] read as a LocalRule reaches the required destination_pattern at index
            // 2: "invalid length 2, expected struct LocalRule with 12 elements".
            if (spec.fields[i].required)
                return fail_at(n, fmt::format("invalid length {}, expected struct {} with {} elements", i, spec.name,
                                              spec.fields.size()));
        }
        return rec;
    }
    // A date-time is read as a table without keys: a required field fails as missing, otherwise
    // all defaults.
    if (is_date_time(n)) return missing_required();  // read as a table without keys
    return invalid_type(n, fmt::format("struct {}", spec.name));
}

const RecordSpec<ConnectionCacheConfig>& connection_cache_spec() {
    using C = ConnectionCacheConfig;
    // Each spec is built once, as a function-local static; its field order is also the order of
    // the positional array form.
    static const RecordSpec<C> spec{"ConnectionCacheConfig",
                                    {
                                        field<C, bool>("enabled", &C::enabled, read_bool),
                                        field<C, std::uint64_t>("max_entries", &C::max_entries, read_usize),
                                        field<C, std::uint64_t>("ttl_secs", &C::ttl_secs, read_u64),
                                    }};
    return spec;
}

const RecordSpec<DnsBlockingConfig>& dns_blocking_spec() {
    using C = DnsBlockingConfig;
    static const RecordSpec<C> spec{"DnsBlockingConfig",
                                    {
                                        field<C, bool>("enabled", &C::enabled, read_bool),
                                        field<C, std::string>("redirect_ip", &C::redirect_ip, read_string),
                                        field<C, std::uint32_t>("dns_ttl", &C::dns_ttl, read_u32),
                                    }};
    return spec;
}

const RecordSpec<ScriptConfig>& script_spec() {
    using C = ScriptConfig;
    static const RecordSpec<C> spec{
        "ScriptConfig", {field<C, std::uint64_t>("max_abandoned_threads", &C::max_abandoned_threads, read_usize)}};
    return spec;
}

const RecordSpec<TargetingConfig>& targeting_spec() {
    using C = TargetingConfig;
    using L = std::vector<std::string>;
    static const RecordSpec<C> spec{"TargetingConfig",
                                    {
                                        field<C, L>("target_binaries", &C::target_binaries, read_string_list),
                                        field<C, L>("target_cgroups", &C::target_cgroups, read_string_list),
                                        field<C, L>("target_argv_patterns", &C::target_argv_patterns,
                                                    read_string_list),
                                    }};
    return spec;
}

const RecordSpec<FsLsmConfig>& fs_lsm_spec() {
    using C = FsLsmConfig;
    using L = std::vector<std::string>;
    static const RecordSpec<C> spec{
        "FsLsmConfig",
        {
            field<C, bool>("enabled", &C::enabled, read_bool),
            field<C, L>("target_binaries", &C::target_binaries, read_string_list),
            field<C, L>("target_cgroups", &C::target_cgroups, read_string_list),
            field<C, L>("target_argv_patterns", &C::target_argv_patterns, read_string_list),
            field<C, bool>("system_baseline", &C::system_baseline, read_bool),
            field<C, std::optional<std::string>>("stats_path", &C::stats_path, read_opt_string),
        }};
    return spec;
}

Read<ConnectionCacheConfig> read_connection_cache_config(const toml::node& n) {
    return read_record(n, connection_cache_spec());
}
Read<DnsBlockingConfig> read_dns_blocking_config(const toml::node& n) { return read_record(n, dns_blocking_spec()); }
Read<ScriptConfig> read_script_config(const toml::node& n) { return read_record(n, script_spec()); }
Read<TargetingConfig> read_targeting_config(const toml::node& n) { return read_record(n, targeting_spec()); }
Read<FsLsmConfig> read_fs_lsm_config(const toml::node& n) { return read_record(n, fs_lsm_spec()); }

const RecordSpec<AgentConfig>& agent_spec() {
    using C = AgentConfig;
    static const RecordSpec<C> spec{
        "AgentConfig",
        {
            field<C, AgentMode>("mode", &C::mode, read_agent_mode),
            field<C, std::string>("log_level", &C::log_level, read_string),
            field<C, std::string>("interface", &C::interface, read_string),
            field<C, std::string>("backend", &C::backend, read_string),
            field<C, std::uint16_t>("queue_num", &C::queue_num, read_u16),
            field<C, Policy>("parse_error_policy", &C::parse_error_policy, read_policy),
            field<C, ConnectionCacheConfig>("connection_cache", &C::connection_cache, read_connection_cache_config),
            field<C, ScriptConfig>("script", &C::script, read_script_config),
            field<C, DnsBlockingConfig>("dns_blocking", &C::dns_blocking, read_dns_blocking_config),
            field<C, TargetingConfig>("targeting", &C::targeting, read_targeting_config),
            field<C, FsLsmConfig>("fs_lsm", &C::fs_lsm, read_fs_lsm_config),
        }};
    return spec;
}

Read<AgentConfig> read_agent_config(const toml::node& n) { return read_record(n, agent_spec()); }

const RecordSpec<LocalRule>& local_rule_spec() {
    using C = LocalRule;
    using OS = std::optional<std::string>;
    // Only action and destination_pattern are required; every other field keeps its default.
    static const RecordSpec<C> spec{
        "LocalRule",
        {
            field<C, std::string>("name", &C::name, read_string),
            field<C, Policy>("action", &C::action, read_policy, true),
            field<C, std::string>("destination_pattern", &C::destination_pattern, read_string, true),
            field<C, std::string>("access_type", &C::access_type, read_string),
            field<C, std::optional<std::uint16_t>>("port", &C::port, read_opt_u16),
            field<C, std::string>("protocol", &C::protocol, read_string),
            field<C, std::int32_t>("priority", &C::priority, read_i32),
            field<C, bool>("is_active", &C::is_active, read_bool),
            field<C, RuleType>("rule_type", &C::rule_type, read_rule_type),
            field<C, OS>("script_code", &C::script_code, read_opt_string),
            field<C, std::uint64_t>("script_timeout_ms", &C::script_timeout_ms, read_u64),
            field<C, OS>("rejection_message", &C::rejection_message, read_opt_string),
        }};
    return spec;
}

Read<LocalRule> read_local_rule(const toml::node& n) { return read_record(n, local_rule_spec()); }
Read<std::vector<LocalRule>> read_rules(const toml::node& n) { return read_list<LocalRule>(n, read_local_rule); }

const RecordSpec<KorvaneConfig>& korvane_spec() {
    using C = KorvaneConfig;
    static const RecordSpec<C> spec{
        "KorvaneConfig",
        {
            field<C, std::string>("api_key", &C::api_key, read_string),
            field<C, std::string>("url", &C::url, read_string),
            field<C, std::string>("ws_url", &C::ws_url, read_string),
            field<C, std::uint64_t>("timeout_secs", &C::timeout_secs, read_u64),
            field<C, std::uint64_t>("access_request_timeout_secs", &C::access_request_timeout_secs, read_u64),
            field<C, Policy>("fallback_policy", &C::fallback_policy, read_policy),
        }};
    return spec;
}

Read<std::optional<KorvaneConfig>> read_opt_korvane_config(const toml::node& n) {
    // A present korvane key, even an empty table, gives an engaged optional.
    auto v = read_record(n, korvane_spec());
    if (!v) return Unexpected(std::move(v).error());
    return std::optional<KorvaneConfig>(std::move(*v));
}

const RecordSpec<Config>& config_spec() {
    using C = Config;
    // No top-level field is required, so an empty document reads as a default Config.
    static const RecordSpec<C> spec{
        "Config",
        {
            field<C, AgentConfig>("agent", &C::agent, read_agent_config),
            field<C, std::optional<KorvaneConfig>>("korvane", &C::korvane, read_opt_korvane_config),
            field<C, std::vector<LocalRule>>("rules", &C::rules, read_rules),
            field<C, Policy>("default_policy", &C::default_policy, read_policy),
            field<C, std::optional<std::string>>("rejection_message", &C::rejection_message, read_opt_string),
        }};
    return spec;
}

// ---- the report ----------------------------------------------------------

std::string_view source_line(std::string_view text, std::size_t line) {
    // Lines count from 1; a line past the end gives empty text, and a trailing carriage return is
    // dropped so the caret row lines up.
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto s = text.substr(start, end - start);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

std::string key_path(const std::vector<std::string>& innermost_first) {
    std::string out;
    for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
        // No dot before an index step: ["action", "[2]", "rules"] joins as "rules[2].action".
        if (!out.empty() && it->front() != '[') out += '.';
        out += *it;
    }
    return out;
}

// "TOML parse error at line L, column C, in `key.path`", the source line with
// the value marked, then the message. Without a position only the message.
std::string report(std::string_view text, const std::string& message, const toml::source_region& where,
                   const std::vector<std::string>& path = {}) {
    const auto& b = where.begin;
    // A failure with no known position is reported as its bare message.
    if (b.line == 0) return message;
    const std::string in = path.empty() ? std::string() : fmt::format(", in `{}`", key_path(path));
    const std::string gutter(fmt::formatted_size("{}", b.line), ' ');
    std::size_t marks = 1;
    // Carets span the value when it ends on the same line; otherwise a single caret. Columns count
    // from 1, hence the column - 1 spaces before them.
    if (where.end.line == b.line && where.end.column > b.column) marks = where.end.column - b.column;
    return fmt::format("TOML parse error at line {}, column {}{}\n{} |\n{} | {}\n{} | {}{}\n{}", b.line, b.column,
                       in, gutter, b.line, source_line(text, b.line), gutter, std::string(b.column - 1, ' '),
                       std::string(marks, '^'), message);
}

}  // namespace

Expected<Config, std::string> read_config_text(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Syntax errors get the same report form, without a key path.
        return Unexpected(report(text, std::string(e.description()), e.source()));
    }
    // The root table is read as the Config record, through the same path as every nested table.
    auto cfg = read_record(static_cast<const toml::node&>(doc), config_spec());
    if (!cfg) return Unexpected(report(text, cfg.error().message, cfg.error().where, cfg.error().path));
    return std::move(*cfg);
}

}  // namespace korvane
