#include "protocol/http.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

// Whether the code point at `k` is white space; `k` moves past it. ASCII,
// nearly every byte of a request line, is told without decoding.
bool space_at(std::string_view line, std::size_t& k) {
    const auto c = static_cast<unsigned char>(line[k]);
    if (c < 0x80) {
        ++k;
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    }
    return is_unicode_space(utf8::decode(line, k));
}

// Words split at runs of Unicode white space; at most four are taken, so
// that a fourth word shows there were more than three. The line is valid UTF-8.
std::size_t request_line_words(std::string_view line, std::string_view (&words)[4]) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size() && count < 4) {
        std::size_t j = i;
        while (j < line.size()) {
            std::size_t k = j;
            if (space_at(line, k)) break;
            j = k;
        }
        if (j > i) words[count++] = line.substr(i, j - i);
        i = j;
        while (i < line.size()) {
            std::size_t k = i;
            if (!space_at(line, k)) break;
            i = k;
        }
    }
    return count;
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
    RequestLineScan r;
    r.state = RequestLine::NotHttp;
    r.end = end;
    const std::string_view line = text.substr(0, end);
    if (!utf8::is_valid(line)) return r;
    std::string_view words[4];
    r.words = request_line_words(line, words);
    if (r.words < 3 || !words[2].starts_with("HTTP/")) return r;
    r.method = words[0];
    r.target = words[1];
    r.state = text[end] == '\n' || text[end + 1] != '\n' ? RequestLine::Bad : RequestLine::Whole;
    return r;
}

HttpHeadScan scan_http_head(std::string_view text) {
    std::size_t line_start = 0;
    bool first = true;
    for (;;) {
        const std::size_t cr = text.find('\r', line_start);
        const std::size_t lf = text.find('\n', line_start);
        if (lf < cr) return {HttpHead::Bad, 0};  // an LF not after a CR
        if (cr == std::string_view::npos || cr + 1 == text.size()) return {HttpHead::Partial, 0};
        if (text[cr + 1] != '\n') return {HttpHead::Bad, 0};
        if (cr == line_start && !first) return {HttpHead::Whole, cr + 2};
        first = false;
        line_start = cr + 2;
        if (line_start < text.size() && (text[line_start] == ' ' || text[line_start] == '\t'))
            return {HttpHead::Bad, 0};  // a folded line
    }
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
    const HttpHeadScan head = scan_http_head(text);
    if (head.state != HttpHead::Whole) return NameReading::refused();
    return read_http_head_name(text, request, head);
}

NameReading read_http_head_name(std::string_view text, const RequestLineScan& request, const HttpHeadScan& head) {
    const std::size_t line_end = request.end;
    if (request.words != 3) return NameReading::refused();
    const Target target = read_target(request.method, request.target);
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
        if (name.size() != 4 || !iequals_ascii(name, "host")) {
            // "Host :": a server that strips the white space reads it as Host.
            if (name.size() > 4 && iequals_ascii(trim_ows(name), "host")) return NameReading::refused();
            continue;
        }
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
