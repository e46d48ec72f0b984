#pragma once
// Connection settings of the REST API client, built once and only read.

#include <memory>
#include <string>

#include "http_transport/http_client.hpp"

namespace korvane::api {

inline constexpr const char* DEFAULT_USER_AGENT = "OpenAPI-Generator/1.0.0/cpp";

struct Configuration {
    std::string base_url;
    std::string user_agent = DEFAULT_USER_AGENT;
    std::shared_ptr<const http_transport::HttpClient> http_client;
    std::string api_key;
};

}  // namespace korvane::api
