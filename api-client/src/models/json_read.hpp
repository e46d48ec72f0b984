#pragma once
// Strict JSON reading for the REST models: one value with nothing but white
// space around it, duplicate object keys refused (found through the parser's
// SAX interface), members kept in document order, and the end position of
// every value kept so that model errors can name a line and column.

#include "util/debug_quote.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/expected.hpp"

namespace korvane::api {

using Json = nlohmann::ordered_json;

// The JSON reader's error: message plus the line and column at which reading
// stopped (0 and 0 when it is not tied to a position).
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string debug() const;    // Error("msg", line: 1, column: 7)
    std::string display() const;  // msg at line 1 column 7
};

struct JsonDoc {
    Json value;
    // End position (line, column) of each value, keyed by JSON pointer ("" is the root).
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> ends;
    JsonError error_at(const std::string& pointer, std::string message) const;
};

// Reads `text` as one JSON value; duplicate keys in any object fail with
// "duplicate field `key`".
Expected<JsonDoc, JsonError> parse_strict(std::string_view text);

// Serde-like description of an unexpected value: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const Json& v);

// Structural debug rendering of a JSON value: Null, Bool(true), Number(5),
// String("x"), Array [..], Object {"k": ..}.
std::string debug_json(const Json& v);

using korvane::debug_quote;

// A UUID in its hyphenated 8-4-4-4-12 form (hex digits of either case); the
// result is the canonical lower-case text.
std::optional<std::string> parse_uuid(std::string_view text);

// Reads an integer member into the signed 32-bit range the models use. The
// error message follows the reader's wording.
Expected<std::int32_t, std::string> read_i32(const Json& v);

}  // namespace korvane::api
