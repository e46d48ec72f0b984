#include "protocol/http.hpp"

#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

// Words split at runs of Unicode white space; at most four are taken, so
// that a fourth word shows there were more than three. The line is valid UTF-8.
std::size_t request_line_words(std::string_view line, std::string_view (&words)[4]) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size() && count < 4) {
        std::size_t j = i;
        while (j < line.size()) {
            std::size_t k = j;
            if (is_unicode_space(utf8::decode(line, k))) break;
            j = k;
        }
        if (j > i) words[count++] = line.substr(i, j - i);
        i = j;
        while (i < line.size()) {
            std::size_t k = i;
            if (!is_unicode_space(utf8::decode(line, k))) break;
            i = k;
        }
    }
    return count;
}

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_scheme_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What the target says of the host: none (origin-form, "*"), an authority,
// or refused (a form no server agrees on).
struct Target {
    bool refused = false;
    std::optional<std::string_view> authority;
};

Target read_target(std::string_view method, std::string_view target) {
    if (method == "CONNECT") return {false, target};
    if (target.starts_with('/')) return {};
    if (target == "*") return method == "OPTIONS" ? Target{} : Target{true, {}};
    std::size_t i = 0;
    while (i < target.size() && is_scheme_char(target[i])) ++i;
    const bool letter_first = !target.empty() && ((target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z');
    if (i == 0 || !letter_first || target.substr(i, 3) != "://") return {true, {}};
    const std::string_view rest = target.substr(i + 3);
    return {false, rest.substr(0, rest.find_first_of("/?#"))};
}

}  // namespace

bool is_http_request_line(std::string_view line) {
    if (!utf8::is_valid(line)) return false;
    std::string_view words[4];
    return request_line_words(line, words) >= 3 && words[2].starts_with("HTTP/");
}

RequestLineScan scan_request_line(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos || (text[end] == '\r' && end + 1 == text.size())) return {};
    if (!is_http_request_line(text.substr(0, end))) return {RequestLine::NotHttp, end};
    if (text[end] == '\n' || text[end + 1] != '\n') return {RequestLine::Bad, end};
    return {RequestLine::Whole, end};
}

HttpHeadScan scan_http_head(std::string_view text) {
    std::size_t line_start = 0;
    bool first = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') return {HttpHead::Bad, 0};  // not after a CR
        if (c != '\r') continue;
        if (i + 1 == text.size()) break;
        if (text[i + 1] != '\n') return {HttpHead::Bad, 0};
        if (i == line_start && !first) return {HttpHead::Whole, i + 2};
        first = false;
        line_start = i + 2;
        ++i;
        if (line_start < text.size() && (text[line_start] == ' ' || text[line_start] == '\t'))
            return {HttpHead::Bad, 0};  // a folded line
    }
    return {HttpHead::Partial, 0};
}

std::optional<NameReading> read_http_name(Bytes payload) {
    if (payload.size() < 3) return std::nullopt;
    const std::string_view text = as_text(payload);
    bool method = false;
    for (auto m : HTTP_METHODS) {
        if (text.starts_with(m)) {
            method = true;
            break;
        }
    }
    if (!method) return std::nullopt;
    const RequestLineScan request = scan_request_line(text);
    if (request.state == RequestLine::Partial || request.state == RequestLine::NotHttp) return std::nullopt;
    if (request.state == RequestLine::Bad) return NameReading::refused();
    const std::size_t line_end = request.end;
    const std::string_view line = text.substr(0, line_end);

    const HttpHeadScan head = scan_http_head(text);
    if (head.state != HttpHead::Whole) return NameReading::refused();
    std::string_view words[4];
    if (request_line_words(line, words) != 3) return NameReading::refused();
    const Target target = read_target(words[0], words[1]);
    if (target.refused) return NameReading::refused();

    std::optional<std::string_view> host;
    std::size_t pos = line_end + 2;
    const std::size_t fields_end = head.length - 2;
    while (pos < fields_end) {
        const std::size_t end = text.find("\r\n", pos);
        const std::string_view field = text.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = field.find(':');
        if (colon == 0 || colon == std::string_view::npos) return NameReading::refused();
        const std::string_view name = field.substr(0, colon);
        for (const char c : name)
            if (!is_token_char(c)) return NameReading::refused();  // "Host :" and kin
        if (!iequals_ascii(name, "host")) continue;
        if (host) return NameReading::refused();  // servers differ in which one they take
        host = trim_ows(field.substr(colon + 1));
    }

    std::optional<std::string> host_name;
    if (host) {
        host_name = canonical_authority(*host);
        if (!host_name) return NameReading::refused();
    }
    if (target.authority) {
        auto authority = canonical_authority(*target.authority);
        if (!authority || (host_name && *host_name != *authority)) return NameReading::refused();
        return NameReading::named(std::move(*authority));
    }
    if (host_name) return NameReading::named(std::move(*host_name));
    return NameReading::none();
}

}  // namespace korvane::protocol
