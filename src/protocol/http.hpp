#pragma once
// The name of an HTTP/1 request, read as a server reads it (RFC 9112).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/host_name.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

inline constexpr std::array<std::string_view, 9> HTTP_METHODS = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE"};

// A request line (without its CR LF): valid UTF-8, at least three words,
// the third beginning with "HTTP/".
bool is_http_request_line(std::string_view line);

// The request line at the start of `text`: its end (before the CR LF), or
// what keeps it from being one.
enum class RequestLine : std::uint8_t {
    Partial,  // no line end yet
    NotHttp,  // the line is not a request line: other probes decide
    Bad,      // a request line ended by a bare CR or LF: servers differ on it
    Whole,
};
struct RequestLineScan {
    RequestLine state = RequestLine::Partial;
    std::size_t end = 0;
    std::size_t words = 0;  // up to four
    std::string_view method, target;
};
RequestLineScan scan_request_line(std::string_view text);

// The request head: from the request line through the empty line.
enum class HttpHead : std::uint8_t {
    Partial,  // no empty line yet, and nothing so far a server could read otherwise
    Whole,    // `length` bytes, the empty line included
    Bad,      // a bare CR or LF, or a folded field line: servers differ on them
};
struct HttpHeadScan {
    HttpHead state = HttpHead::Partial;
    std::size_t length = 0;
};
HttpHeadScan scan_http_head(std::string_view text);

// None when the payload is not an HTTP request (a known method at the start
// and a request line ending in CR LF). Otherwise the request's name: the
// authority of its target when it carries one (absolute-form, or CONNECT's
// authority-form), else its one Host field; none when it has neither.
// Refused: a head not whole, two Host fields, a Host value that is not one
// host with an optional port, a target that is none of the four forms, or a
// target authority naming another host than the Host field.
std::optional<NameReading> read_http_name(Bytes payload);

// The same from the scans of a request line that is Whole and a head that is
// Whole, made of `text` already (a completeness check has them).
NameReading read_http_head_name(std::string_view text, const RequestLineScan& request, const HttpHeadScan& head);

}  // namespace korvane::protocol
