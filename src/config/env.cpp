/*
 * Reads KORVANE_* variables through an injected EnvLookup, which process_env backs with getenv, so
 * other callers can pass their own lookup. get treats values that are not valid UTF-8 as unset.
 * apply_overrides lays variables over a configuration read from a file and quietly ignores a mode
 * or policy that does not parse. load_config_from_env builds a whole Config, fails on a bad mode
 * or policy and ends with validate_config. Mode and policy text is lowercased with lower_ascii
 * before parsing.
 */
#include "config/env.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "util/number.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane {

namespace config_env {

std::optional<std::string> get(const EnvLookup& env, const char* name) {
    auto v = env(name);
    // Invalid UTF-8 counts as unset, so such a value never reaches a parser or the configuration.
    if (!v || !utf8::is_valid(*v)) return std::nullopt;
    return v;
}

namespace {

// For overrides an empty value counts as unset, so an empty variable cannot blank a value from the
// file.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto v = get(env, name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

void apply_overrides(Config& config, const EnvLookup& env) {
    if (auto v = non_empty(env, "KORVANE_MODE")) {
        if (auto m = parse_agent_mode_str(lower_ascii(*v, KelvinSign::AsK))) config.agent.mode = *m;
    }
    // These overrides only change an existing service section; they never create one.
    if (config.korvane) {
        if (auto v = non_empty(env, "KORVANE_API_KEY")) config.korvane->api_key = *v;
        if (auto v = non_empty(env, "KORVANE_URL")) config.korvane->url = *v;
        if (auto v = non_empty(env, "KORVANE_WS_URL")) config.korvane->ws_url = *v;
    }
    if (auto v = non_empty(env, "KORVANE_LOG_LEVEL")) config.agent.log_level = *v;
    if (auto v = non_empty(env, "KORVANE_DEFAULT_POLICY")) {
        if (auto p = parse_policy_str(lower_ascii(*v, KelvinSign::AsK))) config.default_policy = *p;
    }
    if (auto v = non_empty(env, "KORVANE_REJECTION_MESSAGE")) config.rejection_message = *v;
}

}  // namespace config_env

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

ConfigResult<Policy> policy_from_env(const char* name) { return policy_from_env(name, process_env()); }

ConfigResult<Policy> policy_from_env(const char* name, const EnvLookup& env) {
    const auto v = config_env::get(env, name);
    // Unset, invalid UTF-8 and empty all give Deny; only non-empty text that does not parse is an
    // error.
    if (!v || v->empty()) return Policy::Deny;
    if (auto p = parse_policy_str(lower_ascii(*v, KelvinSign::AsK))) return *p;
    return Unexpected(ConfigError::validation(fmt::format("Invalid value for {}: '{}'", name, *v)));
}

ConfigResult<Config> load_config_from_env() { return load_config_from_env(process_env()); }

ConfigResult<Config> load_config_from_env(const EnvLookup& env) {
    using config_env::get;
    Config config;

    const auto mode = get(env, "KORVANE_MODE");
    // An empty mode keeps the Config default, but unlike apply_overrides a bad one fails the whole
    // load.
    if (mode && !mode->empty()) {
        auto m = parse_agent_mode_str(lower_ascii(*mode, KelvinSign::AsK));
        if (!m)
            return Unexpected(ConfigError::validation(fmt::format("Invalid value for {}: '{}'", "KORVANE_MODE", *mode)));
        config.agent.mode = *m;
    }

    // Read in both modes; dropped in local mode.
    const std::string api_key = get(env, "KORVANE_API_KEY").value_or("");
    const std::string url = get(env, "KORVANE_URL").value_or(std::string(DEFAULT_SERVICE_URL));

    // Only backend mode needs the key and builds the service section; otherwise config.korvane
    // keeps its default.
    if (config.agent.mode == AgentMode::Backend) {
        if (api_key.empty())
            return Unexpected(
                ConfigError::validation("KORVANE_API_KEY environment variable is required in backend mode"));
        KorvaneConfig k;
        k.api_key = api_key;
        k.url = url;
        k.ws_url = get(env, "KORVANE_WS_URL").value_or(std::string(DEFAULT_SERVICE_WS_URL));
        // Numbers never fail the load: unset, or anything parse_unsigned rejects, gives the
        // fallback, so KORVANE_TIMEOUT=abc gives a timeout of 5.
        const auto number = [&](const char* name, std::uint64_t max, std::uint64_t fallback) {
            const auto v = get(env, name);
            if (!v) return fallback;
            const auto n = parse_unsigned(*v, max);
            return n ? *n : fallback;
        };
        k.timeout_secs = number("KORVANE_TIMEOUT", std::numeric_limits<std::uint64_t>::max(), 5);
        k.access_request_timeout_secs =
            number("KORVANE_ACCESS_REQUEST_TIMEOUT", std::numeric_limits<std::uint64_t>::max(), 600);
        // A bad fallback policy fails the whole load with policy_from_env's validation error.
        auto fallback = policy_from_env("KORVANE_FALLBACK_POLICY", env);
        if (!fallback) return Unexpected(std::move(fallback).error());
        k.fallback_policy = *fallback;
        config.korvane = std::move(k);
    }

    // get, not non_empty: here a set but empty variable is taken as is, so KORVANE_LOG_LEVEL=
    // gives an empty log level, not "info".
    config.agent.log_level = get(env, "KORVANE_LOG_LEVEL").value_or("info");
    config.agent.interface = get(env, "KORVANE_INTERFACE").value_or("");
    config.agent.backend = get(env, "KORVANE_BACKEND").value_or("auto");
    // The bound 65535 keeps the cast to 16 bits exact; a value that does not parse keeps the
    // default queue number.
    if (const auto q = get(env, "KORVANE_QUEUE_NUM")) {
        if (const auto n = parse_unsigned(*q, 65535)) config.agent.queue_num = static_cast<std::uint16_t>(*n);
    }
    auto parse_error = policy_from_env("KORVANE_PARSE_ERROR_POLICY", env);
    if (!parse_error) return Unexpected(std::move(parse_error).error());
    config.agent.parse_error_policy = *parse_error;
    auto default_policy = policy_from_env("KORVANE_DEFAULT_POLICY", env);
    if (!default_policy) return Unexpected(std::move(default_policy).error());
    config.default_policy = *default_policy;
    if (auto m = get(env, "KORVANE_REJECTION_MESSAGE"); m && !m->empty()) config.rejection_message = *m;

    // Runs last, so every value read above is checked by the same rules as a file configuration.
    if (auto ok = validate_config(config); !ok) return Unexpected(std::move(ok).error());
    return config;
}

}  // namespace korvane
