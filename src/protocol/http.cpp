#include "protocol/http.hpp"

#include <array>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace korvane::protocol {

namespace {

// What a byte is to a request line before its end.
enum class LineByte : std::uint8_t {
    Other,    // a byte of a target or version: printable ASCII beyond tchar, non-ASCII
    Token,    // tchar (RFC 9110 5.6.2): a method's bytes
    Space,    // ASCII white space within a line
    End,      // CR, LF
    Control,  // no request line holds it (servers refuse it)
};

constexpr std::array<LineByte, 256> kLineBytes = [] {
    std::array<LineByte, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = LineByte::Control;
    t[0x7F] = LineByte::Control;
    for (unsigned char c : std::string_view(" \t\v\f")) t[c] = LineByte::Space;
    t['\r'] = t['\n'] = LineByte::End;
    for (int c = '0'; c <= '9'; ++c) t[c] = LineByte::Token;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 0x20] = LineByte::Token;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = LineByte::Token;
    return t;
}();

inline LineByte line_byte(char c) { return kLineBytes[static_cast<unsigned char>(c)]; }

// Whether white space, as space_at reads it, begins at text[i]; none while
// its UTF-8 sequence is still cut off by the end of `text`.
std::optional<bool> space_begins(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return line_byte(text[i]) == LineByte::Space;
    // Non-ASCII white space: U+0085 and U+00A0 (C2 xx), the others E1-E3 xx xx.
    if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) return false;
    const std::size_t len = c == 0xC2 ? 2 : 3;
    if (text.size() - i < len) return std::nullopt;
    std::size_t k = i;
    return utf8::sequence_length(text, i) == len && is_unicode_space(utf8::decode(text, k));
}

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

RequestLineScan scan_request_line(std::string_view text) {
    RequestLineScan r;
    const std::size_t n = text.size();
    // Empty lines a server skips; one may not skip a bare CR among them.
    std::size_t i = 0;
    bool bare_cr = false;
    for (; i < n && line_byte(text[i]) == LineByte::End; ++i) {
        if (text[i] != '\r') continue;
        if (i + 1 == n) return r;
        bare_cr = bare_cr || text[i + 1] != '\n';
    }
    r.start = i;
    while (i < n && line_byte(text[i]) == LineByte::Token) ++i;
    if (i == n) return r;
    const std::size_t method_end = i;
    r.state = RequestLine::NotHttp;
    if (i == r.start) return r;
    const std::optional<bool> space = space_begins(text, i);
    if (!space) r.state = RequestLine::Partial;
    if (space != true) return r;
    // A byte no request line holds ends the wait at once: a binary protocol
    // whose first bytes look like a method is not held for a line end.
    for (; i < n; ++i) {
        const LineByte b = line_byte(text[i]);
        if (b == LineByte::End) break;
        if (b == LineByte::Control) return r;
    }
    if (i == n || (text[i] == '\r' && i + 1 == n)) {
        r.state = RequestLine::Partial;
        return r;
    }
    r.end = i;
    const std::string_view line = text.substr(r.start, i - r.start);
    std::string_view words[4];
    if (utf8::is_valid(line)) r.words = request_line_words(line, words);
    if (r.words >= 3 && words[2].starts_with("HTTP/")) {
        r.method = words[0];
        r.target = words[1];
        const bool crlf = text[i] == '\r' && text[i + 1] == '\n';
        r.state = crlf && !bare_cr ? RequestLine::Whole : RequestLine::Bad;
        return r;
    }
    // Split otherwise (at single spaces, or at bytes that are not UTF-8), a
    // line holding "HTTP/" after its method is a request line to some server.
    if (line.find("HTTP/", method_end - r.start) != std::string_view::npos) r.state = RequestLine::Bad;
    return r;
}

HttpHeadScan scan_http_head(std::string_view text, std::size_t line_start) {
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
    const std::string_view text = as_text(payload);
    const RequestLineScan request = scan_request_line(text);
    if (request.state == RequestLine::Partial || request.state == RequestLine::NotHttp) return std::nullopt;
    if (request.state == RequestLine::Bad) return NameReading::refused();
    const HttpHeadScan head = scan_http_head(text, request.start);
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
