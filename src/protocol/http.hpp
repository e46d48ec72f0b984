#pragma once
// The Host header of an HTTP request.

#include <array>
#include <optional>
#include <string_view>

#include "protocol/text.hpp"

namespace korvane::protocol {

inline constexpr std::array<std::string_view, 9> HTTP_METHODS = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE"};

// The trimmed Host value (a view into the payload) when the payload is a
// whole-UTF-8 HTTP request: a known method at the start, a request line of at
// least three words ending in CR LF whose third word begins with "HTTP/", and
// a "\r\nHost: " (else "\r\nhost: ") header anywhere in the text.
std::optional<std::string_view> find_http_host(Bytes payload);

// A request line (without its CR LF) as find_http_host accepts it: valid
// UTF-8, at least three words, the third beginning with "HTTP/".
bool is_http_request_line(std::string_view line);

}  // namespace korvane::protocol
