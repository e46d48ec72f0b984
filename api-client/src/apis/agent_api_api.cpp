/*
 * Implements two GET operations against the central service, each returning either a decoded model
 * or an ApiError. Both go through exchange, which builds the URL, sends the User-Agent and
 * X-API-Key headers, and turns transport failures and 400 to 599 answers into errors. Any other
 * answer goes back to the operation, which checks the content type, parses the body strictly and
 * reads the model. Error bodies are parsed leniently by a per-operation callback, so a malformed
 * error body still yields a ResponseError, just with no entity.
 */
#include "api-client/src/apis/agent_api_api.hpp"

namespace korvane::api {

namespace {

using http_transport::HttpError;
using http_transport::HttpHeaders;
using http_transport::HttpResponse;

constexpr const char* RULES_TYPE = "Vec&lt;models::RuleResponse&gt;";
constexpr const char* AGENT_INFO_TYPE = "models::AgentInfoResponse";

template <class Entity>
using Outcome = Expected<HttpResponse, ApiError<Entity>>;

// Steps shared by both operations up to an error answer; a success answer is
// handed back for the model read.
template <class Entity, class ReadEntity>
boost::asio::awaitable<Outcome<Entity>> exchange(const Configuration& c, const char* path, ReadEntity read_entity) {
    using E = ApiError<Entity>;
    // No slash is added or removed, so a base_url ending in '/' gives a doubled slash before the
    // path.
    std::string url = c.base_url + path;
    // A missing client is reported as a Builder transport error carrying the URL, and no request
    // is attempted.
    if (!c.http_client) {
        co_return Unexpected(E{typename E::Transport{HttpError{HttpError::Kind::Builder, url, "no HTTP client"}}});
    }
    HttpHeaders headers{{"User-Agent", c.user_agent}, {"X-API-Key", c.api_key}};
    auto res = co_await c.http_client->get(url, std::move(headers));
    // A request that produced no response at all is wrapped as Transport, keeping the client's
    // error as it came.
    if (!res) co_return Unexpected(E{typename E::Transport{res.error()}});
    // Only 400 through 599 count as error answers; 1xx, 2xx and 3xx answers, and any status above
    // 599, fall through and are decoded as success bodies.
    if (res->status >= 400 && res->status <= 599) {
        ResponseContent<Entity> rc;
        rc.status = static_cast<std::uint16_t>(res->status);
        rc.content = res->body;
        // read_entity gives none when the body is not JSON, so status and raw body are always kept
        // while the entity may be absent.
        rc.entity = read_entity(res->body);
        co_return Unexpected(E{typename E::ResponseError{std::move(rc)}});
    }
    co_return std::move(*res);
}

// Gives none only for a JSON content type; text/plain or any other type becomes a message naming
// the target type, with position 0, 0.
template <class Entity>
std::optional<JsonError> content_type_error(const HttpResponse& res, const char* type_name) {
    auto ct = classify_content_type(response_content_type(res));
    switch (ct.kind) {
        case ContentType::Kind::Json: return std::nullopt;
        case ContentType::Kind::Text:
            return JsonError{fmt::format("Received `text/plain` content type response that cannot be converted to `{}`", type_name), 0, 0};
        case ContentType::Kind::Unsupported:
            return JsonError{fmt::format("Received `{}` content type response that cannot be converted to `{}`", ct.text, type_name), 0, 0};
    }
    return std::nullopt;
}

// Passing false for exceptions makes invalid input yield a discarded value instead of throwing;
// callers test it with is_discarded.
Json parse_any(const std::string& body) { return Json::parse(body, nullptr, false); }

}  // namespace

// Shows the service error body when the answer matched ErrorResponse, else the raw JSON.
std::string ApiRoutersAgentApiGetAgentInfoError::debug() const {
    if (auto* e = std::get_if<models::ErrorResponse>(&v)) return "ServiceError(" + e->debug() + ")";
    return "UnknownValue(" + debug_json(std::get<Json>(v)) + ")";
}

// For example, "application/problem+json" is Json and "text/plain; charset=utf-8" is Text, while
// "Application/json" is Unsupported and its text is kept for the message.
ContentType classify_content_type(std::string_view ct) {
    if (ct.starts_with("application") && ct.find("json") != std::string_view::npos) return {ContentType::Kind::Json, {}};
    if (ct.starts_with("text/plain")) return {ContentType::Kind::Text, {}};
    return {ContentType::Kind::Unsupported, std::string(ct)};
}

std::string response_content_type(const HttpResponse& res) {
    // An absent header and a value holding any byte outside tab and 0x20 to 0x7e, such as UTF-8,
    // both fall back to octet-stream, which classify_content_type reports as Unsupported.
    auto v = res.header("content-type");
    if (v) {
        bool visible = true;
        for (unsigned char c : *v)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) visible = false;
        if (visible) return *v;
    }
    return "application/octet-stream";
}

boost::asio::awaitable<Expected<std::vector<models::RuleResponse>, ApiError<ApiRoutersAgentApiGetRulesError>>>
api_routers_agent_api_get_rules(const Configuration& configuration) {
    using Entity = ApiRoutersAgentApiGetRulesError;
    using E = ApiError<Entity>;
    // Any JSON value becomes the error entity here; only a body that does not parse gives no
    // entity.
    auto res = co_await exchange<Entity>(configuration, "/api/v1/rules", [](const std::string& body) -> std::optional<Entity> {
        Json j = parse_any(body);
        if (j.is_discarded()) return std::nullopt;
        return Entity{std::move(j)};
    });
    // Transport and ResponseError outcomes pass through unchanged.
    if (!res) co_return Unexpected(std::move(res.error()));
    // The content type is checked before the body is parsed, so a non-JSON content type is
    // reported even when the body would parse.
    if (auto e = content_type_error<Entity>(*res, RULES_TYPE)) co_return Unexpected(E{typename E::Decode{*e}});
    auto doc = parse_strict(res->body);
    if (!doc) co_return Unexpected(E{typename E::Decode{doc.error()}});
    auto rules = models::read_rule_list(*doc);
    if (!rules) co_return Unexpected(E{typename E::Decode{rules.error()}});
    co_return std::move(*rules);
}

boost::asio::awaitable<Expected<models::AgentInfoResponse, ApiError<ApiRoutersAgentApiGetAgentInfoError>>>
api_routers_agent_api_get_agent_info(const Configuration& configuration) {
    using Entity = ApiRoutersAgentApiGetAgentInfoError;
    using E = ApiError<Entity>;
    auto res = co_await exchange<Entity>(configuration, "/api/v1/agent-info", [](const std::string& body) -> std::optional<Entity> {
        Json j = parse_any(body);
        if (j.is_discarded()) return std::nullopt;
        // Only an object with a string detail becomes ErrorResponse; other JSON, including an
        // object whose detail is not a string, is kept raw.
        if (auto e = models::read_error_response(j)) return Entity{*e};
        return Entity{std::move(j)};
    });
    if (!res) co_return Unexpected(std::move(res.error()));
    if (auto e = content_type_error<Entity>(*res, AGENT_INFO_TYPE)) co_return Unexpected(E{typename E::Decode{*e}});
    auto doc = parse_strict(res->body);
    if (!doc) co_return Unexpected(E{typename E::Decode{doc.error()}});
    auto info = models::read_agent_info(*doc);
    if (!info) co_return Unexpected(E{typename E::Decode{info.error()}});
    co_return std::move(*info);
}

}  // namespace korvane::api
