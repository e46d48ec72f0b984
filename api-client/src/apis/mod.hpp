#pragma once
// Content-type classification, error answers and the operation error shared
// by the REST operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "api-client/src/models/json_read.hpp"
#include "http_transport/http_client.hpp"

namespace korvane::api {

struct ContentType {
    enum class Kind { Json, Text, Unsupported };
    Kind kind = Kind::Unsupported;
    std::string text;  // the content type, kept for Unsupported
};

// Case-sensitive, on the whole header value: "application..." containing
// "json" is Json; "text/plain..." is Text; anything else Unsupported.
ContentType classify_content_type(std::string_view content_type);

// The header value used for classification: the first content-type header
// when all its bytes are visible ASCII or tab, else "application/octet-stream".
std::string response_content_type(const http_transport::HttpResponse& res);

// An error answer of the service (status 400 to 599).
template <class Entity>
struct ResponseContent {
    std::uint16_t status = 0;
    std::string content;
    std::optional<Entity> entity;

    std::string debug() const {
        return fmt::format("ResponseContent {{ status: {}, content: {}, entity: {} }}", status, debug_quote(content),
                           entity ? "Some(" + entity->debug() + ")" : std::string("None"));
    }
};

// The failure of an operation.
template <class Entity>
struct ApiError {
    struct Transport {
        http_transport::HttpError error;
    };
    struct Decode {
        JsonError error;
    };
    struct Io {
        std::string message;
    };
    struct ResponseError {
        ResponseContent<Entity> content;
    };
    std::variant<Transport, Decode, Io, ResponseError> v;

    // Structural debug rendering: the variant's name, its payload in parentheses.
    std::string debug() const {
        return std::visit(
            [](const auto& x) -> std::string {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Transport>) return "Transport(" + x.error.debug() + ")";
                else if constexpr (std::is_same_v<T, Decode>) return "Decode(" + x.error.debug() + ")";
                else if constexpr (std::is_same_v<T, Io>) return "Io(" + debug_quote(x.message) + ")";
                else return "ResponseError(" + x.content.debug() + ")";
            },
            v);
    }
    // HTTP status of an error answer, none for the other variants.
    std::optional<std::uint16_t> status() const {
        if (auto* r = std::get_if<ResponseError>(&v)) return r->content.status;
        return std::nullopt;
    }
};

}  // namespace korvane::api
