#pragma once
// Script rules: a short JavaScript program decides "allow", "deny" or
// "ignore". Each evaluation runs on its own detached thread in a fresh engine
// context and is given up when its time budget ends.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The facts of one decision, seen by the script as the global `ctx`.
struct ScriptContext {
    std::string destination;
    std::string protocol;
    std::string access_type;
    std::string agent_id;
    std::string agent_name;
    std::vector<std::string> agent_tags;
    std::optional<std::string> file_operation;
    std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
    std::optional<std::uint16_t> port;

    bool operator==(const ScriptContext&) const = default;
};

struct ScriptVerdict {
    enum class Kind : std::uint8_t { Allow, Deny, Ignore, Error };
    Kind kind = Kind::Error;
    std::string error;  // why the script gave no decision (Error only)

    static ScriptVerdict allow() { return {Kind::Allow, {}}; }
    static ScriptVerdict deny() { return {Kind::Deny, {}}; }
    static ScriptVerdict ignore() { return {Kind::Ignore, {}}; }
    static ScriptVerdict failure(std::string text) { return {Kind::Error, std::move(text)}; }
    bool operator==(const ScriptVerdict&) const = default;
};

inline constexpr std::uint64_t MAX_ABANDONED_SCRIPT_THREADS = 10;

// Worker threads given up because their script outlived its budget. Only ever
// grows; from MAX_ABANDONED_SCRIPT_THREADS on every evaluation is refused.
extern std::atomic<std::uint64_t> ABANDONED_SCRIPT_THREADS;

// Runs the script on a fresh worker thread and waits at most
// `script_timeout_ms` for its verdict. Every failure is an Error verdict.
ScriptVerdict evaluate_script(std::string_view script_code, const ScriptContext& ctx,
                              std::uint64_t script_timeout_ms);

// Worker threads started and not yet ended, abandoned ones included.
std::uint64_t running_script_threads();

// Runs the script to its end on the calling thread in a fresh engine context.
ScriptVerdict run_script(std::string_view script_code, const ScriptContext& ctx);

}  // namespace korvane
