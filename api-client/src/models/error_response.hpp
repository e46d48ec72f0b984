#pragma once
// The service's error body.

#include <optional>
#include <string>

#include "api-client/src/models/json_read.hpp"

namespace korvane::api::models {

struct ErrorResponse {
    std::string detail;
    std::string debug() const;  // ErrorResponse { detail: "..." }
};

// An object with a string under "detail" (other keys ignored); none otherwise.
std::optional<ErrorResponse> read_error_response(const Json& v);

}  // namespace korvane::api::models
