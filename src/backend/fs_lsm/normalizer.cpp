/*
 * Checks a rule's destination pattern and reduces it to an exact path or a directory prefix, and
 * formats the errors it finds. normalize_path_pattern reports only the first problem.
 * builtin_file_rule builds the rules that baseline and target entries are normalized from.
 */
#include "backend/fs_lsm/normalizer.hpp"

#include <fmt/format.h>

#include "backend/fs_lsm/io_error.hpp"

namespace korvane::fs_lsm {

std::string fmt_path_pattern_error(const PathPatternError& e) {
    using K = PathPatternError::Kind;
    // Each kind has one message. Only NotAbsolute quotes the pattern, and only TooLong uses limit.
    switch (e.kind) {
        case K::Empty: return "pattern is empty";
        case K::NotAbsolute:
            return "pattern must start with '/' (absolute path), got: " + debug_quote(e.pattern);
        case K::TooLong:
            return fmt::format("pattern is longer than {} bytes (LPM 256-byte cap headroom)", e.limit);
        case K::ContainsNul: return "pattern contains a NUL byte";
        case K::Backslash: return "pattern contains a backslash '\\'";
        case K::EmbeddedStar:
            return "pattern contains an embedded glob character '*' (only trailing '/*' is allowed for "
                   "recursive prefix)";
        case K::QuestionMark: return "pattern contains a glob character '?'";
        case K::Bracket: return "pattern contains a glob bracket '[' or ']'";
        case K::Traversal: return "pattern contains a path-traversal component '..' or '/./'";
        case K::DoubleSlash: return "pattern contains an embedded '//' (double slash)";
    }
    // Reached only for a value outside the enum.
    return "pattern error";
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Expected<NormalizedPath, PathPatternError> normalize_path_pattern(const LocalRule& rule) {
    using K = PathPatternError::Kind;
    std::string_view p = rule.destination_pattern;
    if (p.empty()) return Unexpected(PathPatternError{K::Empty});
    if (p.front() != '/') return Unexpected(PathPatternError{K::NotAbsolute, std::string(p)});

    std::string_view body = p;
    if (p.size() > 1 && ends_with(p, "/*")) body = p.substr(0, p.size() - 1);

    // Character checks run before the traversal and length checks, and the first offending
    // character decides the error. A "//" is caught at its first slash.
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        switch (c) {
            case '\0': return Unexpected(PathPatternError{K::ContainsNul});
            case '*': return Unexpected(PathPatternError{K::EmbeddedStar});
            case '/':
                if (i + 1 < body.size() && body[i + 1] == '/') return Unexpected(PathPatternError{K::DoubleSlash});
                break;
            case '?': return Unexpected(PathPatternError{K::QuestionMark});
            case '[':
            case ']': return Unexpected(PathPatternError{K::Bracket});
            case '\\': return Unexpected(PathPatternError{K::Backslash});
            default: break;
        }
    }
    // This rejects "/a/../b", "/a/./b", "/a/.." and "/a/.", but it accepts a name such as
    // "/a/..b".
    if (body.find("/../") != std::string_view::npos || body.find("/./") != std::string_view::npos ||
        ends_with(body, "/..") || ends_with(body, "/."))
        return Unexpected(PathPatternError{K::Traversal});
    if (body.size() > MAX_PATTERN_LEN) return Unexpected(PathPatternError{K::TooLong, {}, MAX_PATTERN_LEN});

    NormalizedPath out;
    // body is never empty because the pattern starts with '/'. "/etc/" becomes a Prefix and "/etc"
    // an Exact path.
    out.kind = body.back() == '/' ? PathKind::Prefix : PathKind::Exact;
    out.action = rule.action;
    out.path = std::string(body);
    return out;
}

// Sets the two fields that normalize_path_pattern reads, plus fixed values: an active, simple
// "file" rule at priority 0 with no port, script or rejection message.
LocalRule builtin_file_rule(std::string path, Policy action, std::string name) {
    LocalRule r;
    r.name = std::move(name);
    r.destination_pattern = std::move(path);
    r.action = action;
    r.access_type = "file";
    r.protocol = "any";
    r.is_active = true;
    r.rule_type = RuleType::Simple;
    r.priority = 0;
    r.port = std::nullopt;
    r.script_code = std::nullopt;
    r.rejection_message = std::nullopt;
    r.script_timeout_ms = DEFAULT_SCRIPT_TIMEOUT_MS;
    return r;
}

}  // namespace korvane::fs_lsm
