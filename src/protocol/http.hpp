#pragma once
// The name of an HTTP/1 request, read as a server reads it (RFC 9112).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/host_name.hpp"
#include "protocol/text.hpp"

namespace korvane::protocol {

// The request line at the start of `text`, after the empty lines a server
// skips before it (RFC 9112 2.2): a method token (RFC 9110 5.6.2), white
// space, a target, white space, an "HTTP/" version. Its end (before the CR LF),
// or what keeps it from being one.
enum class RequestLine : std::uint8_t {
    Partial,  // still a possible start of a request line: no line end yet
    NotHttp,  // cannot be a request line: other probes decide
    Bad,      // a server could read a request line here that this reading cannot
              // read one way: a bare CR or LF, or odd bytes or spacing beside "HTTP/"
    Whole,
};
struct RequestLineScan {
    RequestLine state = RequestLine::Partial;
    std::size_t start = 0;  // after the empty lines
    std::size_t end = 0;    // from the start of `text`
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
// `line_start`: where the request line begins (after the empty lines).
HttpHeadScan scan_http_head(std::string_view text, std::size_t line_start);

// None when the payload is not an HTTP request, or its request line is not
// whole yet. Otherwise the request's name: the authority of its target when it
// carries one (absolute-form, or CONNECT's authority-form), else its one Host
// field; none when it has neither. Refused: a request line scanned Bad, a head
// not whole, two Host fields, a Host value that is not one host with an
// optional port, a target that is none of the four forms, or a target
// authority naming another host than the Host field.
std::optional<NameReading> read_http_name(Bytes payload);

// The same from the scans of a request line that is Whole and a head that is
// Whole, made of `text` already (a completeness check has them).
NameReading read_http_head_name(std::string_view text, const RequestLineScan& request, const HttpHeadScan& head);

}  // namespace korvane::protocol
