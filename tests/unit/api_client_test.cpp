// REST API client against the fake central service: requests, content types,
// error answers, model reading and transport failures.
#include <gtest/gtest.h>

#include "api-client/src/apis/agent_api_api.hpp"
#include "http_transport/http_client.hpp"
#include "support/fake_central.hpp"
#include "support/run_async.hpp"
#include "support/test_pki.hpp"

using namespace korvane;
using namespace korvane::api;
using korvane::testing::FakeCentralService;
using korvane::testing::RestAnswer;
using korvane::testing::run_async;

namespace {

// One complete rule object with no port field. Tests wrap it in brackets to make a one-element
// list, so the first test can check that a missing port reads back as absent.
constexpr const char* kRule =
    R"({"id":"0b9f4a52-3c1d-4e8f-a7b6-5d4c3b2a1f00","name":"r","action":"allow","destination_pattern":"*.x",)"
    R"("access_type":"network","protocol":"any","priority":1,"is_active":true})";
// The agent_id is written in upper case here, and the first test expects it back in lower case. No
// track_all_requests field is present, so that field reads as absent.
constexpr const char* kAgentInfo =
    R"({"agent_id":"7F3E2A10-0C4B-4D8E-9A51-2B6C8D9E0F12","agent_name":"a","agent_tags":["t"],"default_policy":"allow"})";

// Builds a Configuration whose client trusts only the fake service's CA and ends any request after
// `timeout`. An empty `base` means the service's own base URL; anything else is used as given,
// such as a path prefix, an unused port or a plain http address. The key is always "secret-key",
// which the header checks compare against.
Configuration config_for(const FakeCentralService& svc, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::string base = "") {
    http_transport::HttpClientOptions o;
    o.request_timeout = timeout;
    o.tls.ca_pem = svc.ca_pem();
    Configuration c;
    c.base_url = base.empty() ? svc.base_url() : base;
    c.http_client = *http_transport::HttpClient::create(o);
    c.api_key = "secret-key";
    return c;
}

// Gives the message only when the error holds the Decode alternative. Any other alternative
// becomes a "<not Decode: ...>" text carrying debug(), so an EXPECT_EQ against a decode message
// fails and shows what arrived instead.
template <class E>
std::string decode_message(const ApiError<E>& e) {
    auto* d = std::get_if<typename ApiError<E>::Decode>(&e.v);
    return d ? d->error.message : "<not Decode: " + e.debug() + ">";
}

}  // namespace

// The base URL ends in "/prefix", and the recorded targets must be "/prefix/api/v1/...". That
// shows each endpoint path is appended after the base URL's own path rather than replacing it.
TEST(ApiClient, SendsGetWithHeadersOnPathsAfterBaseUrl) {
    FakeCentralService svc;
    svc.set_rest_answer("/prefix/api/v1/rules", {200, "application/json", std::string("[") + kRule + "]", {}});
    svc.set_rest_answer("/prefix/api/v1/agent-info", {200, "application/json", kAgentInfo, {}});
    auto cfg = config_for(svc, std::chrono::seconds(5), svc.base_url() + "/prefix");

    // run_async gives back a value with has_value()/error(). On failure, debug() of the error is
    // streamed into the assertion message.
    auto rules = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_TRUE(rules.has_value()) << rules.error().debug();
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].id, "0b9f4a52-3c1d-4e8f-a7b6-5d4c3b2a1f00");
    EXPECT_FALSE((*rules)[0].port.has_value());

    auto info = run_async(api_routers_agent_api_get_agent_info(cfg));
    ASSERT_TRUE(info.has_value()) << info.error().debug();
    EXPECT_EQ(info->agent_id, "7f3e2a10-0c4b-4d8e-9a51-2b6c8d9e0f12");  // canonical lower case
    EXPECT_EQ(info->agent_tags, std::vector<std::string>{"t"});
    EXPECT_FALSE(info->track_all_requests.has_value());

    // The fake records requests in arrival order, so index 0 is the rules call and index 1 is
    // agent-info, matching the order of the calls above.
    auto reqs = svc.rest_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/prefix/api/v1/rules");
    EXPECT_EQ(reqs[1].target, "/prefix/api/v1/agent-info");
    EXPECT_EQ(reqs[0].header("X-API-Key"), "secret-key");
    EXPECT_EQ(reqs[0].header("User-Agent"), DEFAULT_USER_AGENT);
}

// The key is set to empty after config_for. The header is looked up with a lower-case name here,
// while the first test looks it up in mixed case.
TEST(ApiClient, EmptyApiKeyStillSendsTheHeader) {
    FakeCentralService svc;
    svc.set_rest_answer("/api/v1/rules", {200, "application/json", "[]", {}});
    auto cfg = config_for(svc);
    cfg.api_key = "";
    auto rules = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_TRUE(rules.has_value()) << rules.error().debug();
    EXPECT_TRUE(rules->empty());
    EXPECT_EQ(svc.rest_requests().at(0).header("x-api-key"), "");
}

// A CR LF in the key would start a second header line. The client rejects the request while
// building it (a Transport error of kind Builder), and the fake records no request at all.
TEST(ApiClient, ApiKeyWithLineBreakIsRefusedBeforeSending) {
    FakeCentralService svc;
    auto cfg = config_for(svc);
    cfg.api_key = "key\r\nX-Injected: 1";
    auto rules = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_FALSE(rules.has_value());
    auto* t = std::get_if<ApiError<ApiRoutersAgentApiGetRulesError>::Transport>(&rules.error().v);
    ASSERT_NE(t, nullptr) << rules.error().debug();
    EXPECT_EQ(t->error.kind, http_transport::HttpError::Kind::Builder);
    EXPECT_TRUE(svc.rest_requests().empty());
}

// Decides which Content-Type values count as JSON for a success body. Parameters after ';' are
// ignored, and a +json suffix is accepted. The comparison is case-sensitive, so "Application/JSON"
// fails. A missing header is reported as application/octet-stream, and an empty one as empty
// backticks. A 204 with an empty body also fails, because a list needs a JSON body.
TEST(ApiClient, ContentTypes) {
    struct Case {
        std::optional<std::string> content_type;
        unsigned status;
        std::string rules_result;  // "" for success, else the Decode message
    };
    // The type name as it appears in the decode message, with the angle brackets HTML-escaped.
    // Messages are compared exactly, so this escaping must match.
    const std::string list_type = "`Vec&lt;models::RuleResponse&gt;`";
    const std::vector<Case> cases = {
        {"application/json", 200, ""},
        {"application/json; charset=utf-8", 200, ""},
        {"application/vnd.api+json", 200, ""},
        {"text/plain; charset=utf-8", 200, "Received `text/plain` content type response that cannot be converted to " + list_type},
        {std::nullopt, 200, "Received `application/octet-stream` content type response that cannot be converted to " + list_type},
        {"Application/JSON", 200, "Received `Application/JSON` content type response that cannot be converted to " + list_type},
        {"", 200, "Received `` content type response that cannot be converted to " + list_type},
        {std::nullopt, 204, "Received `application/octet-stream` content type response that cannot be converted to " + list_type},
    };
    FakeCentralService svc;
    auto cfg = config_for(svc);
    // One service serves every case. set_rest_answer replaces the answer for the path on each
    // turn, and each call reads the answer set just before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("<none>") + " " + std::to_string(c.status));
        // A 204 answer gets an empty body; every other status gets "[]", which is a valid empty
        // list.
        svc.set_rest_answer("/api/v1/rules", {c.status, c.content_type, c.status == 204 ? "" : "[]", {}});
        auto r = run_async(api_routers_agent_api_get_rules(cfg));
        if (c.rules_result.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().debug();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(decode_message(r.error()), c.rules_result);
        }
    }
    // The same check for the agent-info model. A body that is valid JSON is still refused under
    // text/plain, and the message names the other model type.
    svc.set_rest_answer("/api/v1/agent-info", {200, "text/plain", kAgentInfo, {}});
    auto info = run_async(api_routers_agent_api_get_agent_info(cfg));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(decode_message(info.error()),
              "Received `text/plain` content type response that cannot be converted to `models::AgentInfoResponse`");
}

// Calls the classifier directly. application/x-ndjson counts as Json, and text/plain is Text, but
// text/json is Unsupported. The text field keeps the input as given.
TEST(ApiClient, ClassifiesContentTypeText) {
    EXPECT_EQ(classify_content_type("application/json").kind, ContentType::Kind::Json);
    EXPECT_EQ(classify_content_type("application/x-ndjson").kind, ContentType::Kind::Json);
    EXPECT_EQ(classify_content_type("text/plain").kind, ContentType::Kind::Text);
    EXPECT_EQ(classify_content_type("text/json").kind, ContentType::Kind::Unsupported);
    EXPECT_EQ(classify_content_type("application/octet-stream").text, "application/octet-stream");
}

// For error statuses, a JSON body is parsed into the entity. For agent-info, {"detail": string}
// becomes ServiceError(ErrorResponse). For rules, the same body stays an UnknownValue holding the
// raw JSON. status() gives the HTTP code.
TEST(ApiClient, ErrorStatusesWithAndWithoutDetail) {
    FakeCentralService svc;
    auto cfg = config_for(svc);
    const std::string detail_body = R"({"detail":"Agent not found"})";

    svc.set_rest_answer("/api/v1/agent-info", {404, "application/json", detail_body, {}});
    auto info = run_async(api_routers_agent_api_get_agent_info(cfg));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().status(), 404);
    EXPECT_EQ(info.error().debug(),
              R"(ResponseError(ResponseContent { status: 404, content: "{\"detail\":\"Agent not found\"}", )"
              R"(entity: Some(ServiceError(ErrorResponse { detail: "Agent not found" })) }))");

    svc.set_rest_answer("/api/v1/rules", {404, "application/json", detail_body, {}});
    auto rules = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error().debug(),
              R"(ResponseError(ResponseContent { status: 404, content: "{\"detail\":\"Agent not found\"}", )"
              R"(entity: Some(UnknownValue(Object {"detail": String("Agent not found")})) }))");

    // Not JSON: no entity; the content type plays no part in error answers.
    svc.set_rest_answer("/api/v1/rules", {502, "text/html", "<html>bad gateway</html>", {}});
    rules = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error().status(), 502);
    EXPECT_EQ(rules.error().debug(),
              R"(ResponseError(ResponseContent { status: 502, content: "<html>bad gateway</html>", entity: None }))");

    // Deep nesting in an error body is rendered without unbounded recursion.
    svc.set_rest_answer("/api/v1/rules", {500, "application/json", std::string(100000, '[') + std::string(100000, ']'), {}});
    // The body nests 100000 arrays. The debug text must contain "Array [..]", which shows that
    // deep levels are abbreviated in the rendering.
    rules = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_FALSE(rules.has_value());
    EXPECT_NE(rules.error().debug().find("Array [..]"), std::string::npos);

    // A JSON body without a string detail is still an UnknownValue for agent info.
    svc.set_rest_answer("/api/v1/agent-info", {401, "application/json", R"({"detail":5})", {}});
    info = run_async(api_routers_agent_api_get_agent_info(cfg));
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().debug().find(R"(entity: Some(UnknownValue(Object {"detail": Number(5)})))"), std::string::npos)
        << info.error().debug();
}

// A 302 is not treated as success. Exactly one recorded request shows that the answer set for
// "/elsewhere" was never fetched.
TEST(ApiClient, RedirectIsNotFollowed) {
    FakeCentralService svc;
    svc.set_rest_answer("/api/v1/rules", {302, std::nullopt, "", {}});
    svc.set_rest_answer("/elsewhere", {200, "application/json", "[]", {}});
    auto r = run_async(api_routers_agent_api_get_rules(config_for(svc)));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(svc.rest_requests().size(), 1u);
}

// Each failure here surfaces as the Transport alternative rather than as a response error.
TEST(ApiClient, TransportFailures) {
    using T = ApiError<ApiRoutersAgentApiGetRulesError>::Transport;
    FakeCentralService svc;

    // Refused connection.
    auto refused = config_for(svc, std::chrono::seconds(5),
                              "https://127.0.0.1:" + std::to_string(korvane::testing::unused_loopback_port()));
    auto r = run_async(api_routers_agent_api_get_rules(refused));
    ASSERT_FALSE(r.has_value());
    auto* t = std::get_if<T>(&r.error().v);
    ASSERT_NE(t, nullptr) << r.error().debug();
    EXPECT_EQ(t->error.kind, http_transport::HttpError::Kind::Connect);
    EXPECT_EQ(r.error().status(), std::nullopt);

    // Stalled answer: the whole-request time-out ends it.
    svc.set_rest_answer("/api/v1/rules", {200, "application/json", "[]", std::chrono::seconds(5)});
    auto started = std::chrono::steady_clock::now();
    r = run_async(api_routers_agent_api_get_rules(config_for(svc, std::chrono::milliseconds(300))));
    ASSERT_FALSE(r.has_value());
    t = std::get_if<T>(&r.error().v);
    ASSERT_NE(t, nullptr) << r.error().debug();
    EXPECT_EQ(t->error.kind, http_transport::HttpError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    // Empty base URL does not parse: nothing is sent.
    auto empty = config_for(svc);
    empty.base_url = "";
    r = run_async(api_routers_agent_api_get_rules(empty));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(std::get_if<T>(&r.error().v), nullptr);
}

// Three cases: an untrusted CA, a host name checked against the certificate, and plain http to a
// non-loopback host.
TEST(ApiClient, TlsIsVerifiedAndPlainHttpOnlyForLoopback) {
    FakeCentralService svc;
    svc.set_rest_answer("/api/v1/rules", {200, "application/json", "[]", {}});

    // A CA that did not sign the server's certificate: the handshake fails.
    auto other = korvane::testing::TestPki::generate();
    // Options are built by hand, so only the other CA is trusted. The handshake failure shows up
    // as "Connect" in the debug text.
    http_transport::HttpClientOptions o;
    o.tls.ca_pem = other.ca_pem;
    Configuration cfg;
    cfg.base_url = svc.base_url();
    cfg.http_client = *http_transport::HttpClient::create(o);
    auto r = run_async(api_routers_agent_api_get_rules(cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().debug().find("Connect"), std::string::npos) << r.error().debug();

    // The right CA, reached by a DNS name the certificate carries (server name sent and checked).
    auto named = config_for(svc, std::chrono::seconds(5), "https://localhost:" + std::to_string(svc.port()));
    r = run_async(api_routers_agent_api_get_rules(named));
    EXPECT_TRUE(r.has_value()) << r.error().debug();

    // Plain http towards a host that is not loopback is refused before connecting.
    auto plain = config_for(svc, std::chrono::seconds(5), "http://192.0.2.1");
    r = run_async(api_routers_agent_api_get_rules(plain));
    ASSERT_FALSE(r.has_value());
    auto* t = std::get_if<ApiError<ApiRoutersAgentApiGetRulesError>::Transport>(&r.error().v);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->error.kind, http_transport::HttpError::Kind::Builder);
    EXPECT_NE(t->error.message.find("loopback"), std::string::npos);
}

TEST(ApiClient, PlainHttpOnLoopback) {
    // The fake runs without TLS. A client with default options reaches it over plain http because
    // the host is loopback.
    FakeCentralService svc(korvane::testing::FakeCentralOptions{.tls = false});
    svc.set_rest_answer("/api/v1/rules", {200, "application/json", "[]", {}});
    Configuration cfg;
    cfg.base_url = svc.base_url();
    cfg.http_client = *http_transport::HttpClient::create({});
    auto r = run_async(api_routers_agent_api_get_rules(cfg));
    EXPECT_TRUE(r.has_value()) << r.error().debug();
}

// Model reading, without the network.
TEST(ApiModels, RuleListReadingTable) {
    const std::string base = R"("id":"0b9f4a52-3c1d-4e8f-a7b6-5d4c3b2a1f00","name":"r","action":"allow","destination_pattern":"*",)"
                             R"("access_type":"network","protocol":"any","is_active":true)";
    struct Case {
        std::string body;
        std::string error;  // "" for success; else a substring of the message
    };
    const std::vector<Case> cases = {
        {"[{" + base + R"(,"priority":10})" + "]", ""},
        {"  [ {" + base + R"(,"priority":-5,"port":null,"extra":{"a":[1]}} ]  )", ""},
        {"[{" + base + R"(,"priority":10.0})" + "]", "invalid type: floating point `10.0`, expected i32"},
        {"[{" + base + R"(,"priority":1e1})" + "]", "expected i32"},
        {"[{" + base + R"(,"priority":2147483648})" + "]", "invalid value: integer `2147483648`, expected i32"},
        {"[{" + base + R"(,"priority":"10"})" + "]", R"(invalid type: string "10", expected i32)"},
        {R"([{"id":"0b9f4a52-3c1d-4e8f-a7b6-5d4c3b2a1f00","action":"allow"}])", "missing field `name`"},
        {"[{" + base + R"(,"priority":1,"name":"again"})" + "]", "duplicate field `name`"},
        {R"([{"id":"not-a-uuid"}])", "UUID parsing failed"},
        {"[{" + base + R"(,"priority":1}] x)", "syntax error"},
        {"", "unexpected end of input"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[5]", "invalid type: integer `5`, expected struct RuleResponse"},
        {"[{" + base + R"(,"priority":1,"is_active":"yes"})" + "]", "duplicate field `is_active`"},
        {std::string(200000, '[') + std::string(200000, ']'), "recursion limit exceeded"},
    };
    // A parse failure is wrapped into the same Expected type, so both failure paths go through the
    // same assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto doc = parse_strict(c.body);
        Expected<std::vector<models::RuleResponse>, JsonError> rules =
            doc ? models::read_rule_list(*doc) : Expected<std::vector<models::RuleResponse>, JsonError>(Unexpected(doc.error()));
        if (c.error.empty()) {
            EXPECT_TRUE(rules.has_value()) << rules.error().debug();
        } else {
            ASSERT_FALSE(rules.has_value());
            EXPECT_NE(rules.error().message.find(c.error), std::string::npos) << rules.error().debug();
        }
    }
}

TEST(ApiModels, KeepsAbsentAndNullApartAndReportsPositions) {
    auto doc = parse_strict(R"([{"id":"0b9f4a52-3c1d-4e8f-a7b6-5d4c3b2a1f00","name":"r","action":"allow",
"destination_pattern":"*","access_type":"network","protocol":"any","priority":1,"is_active":false,
"port":null,"script_code":null,"rule_type":null,"script_timeout_ms":null}])");
    ASSERT_TRUE(doc.has_value());
    auto rules = models::read_rule_list(*doc);
    ASSERT_TRUE(rules.has_value());
    const auto& r = (*rules)[0];
    ASSERT_TRUE(r.port.has_value());
    EXPECT_FALSE(r.port->has_value());
    ASSERT_TRUE(r.script_code.has_value());
    EXPECT_FALSE(r.script_code->has_value());
    EXPECT_FALSE(r.rule_type.has_value());
    EXPECT_FALSE(r.script_timeout_ms.has_value());

    auto missing = parse_strict("[\n {\"name\": \"x\"}\n]");
    ASSERT_TRUE(missing.has_value());
    auto err = models::read_rule_list(*missing);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, "missing field `id`");
    EXPECT_EQ(err.error().line, 2u);
    EXPECT_EQ(err.error().debug(), "Error(\"missing field `id`\", line: 2, column: 14)");
}

// The lambda parses and reads in one go, returning the parse error in the same Expected type.
// default_policy is kept as written ("Allow"), an unknown "other" field is ignored, and null
// track_all_requests reads as absent. Every tag must be a string, and the top level must be an
// object.
TEST(ApiModels, AgentInfoReading) {
    auto read = [](const std::string& body) {
        auto doc = parse_strict(body);
        if (!doc) return Expected<models::AgentInfoResponse, JsonError>(Unexpected(doc.error()));
        return models::read_agent_info(*doc);
    };
    auto ok = read(R"({"agent_id":"7f3e2a10-0c4b-4d8e-9a51-2b6c8d9e0f12","agent_name":"a","agent_tags":[],)"
                   R"("default_policy":"Allow","track_all_requests":null,"other":1})");
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    EXPECT_FALSE(ok->track_all_requests.has_value());
    EXPECT_EQ(ok->default_policy, "Allow");

    auto bad_tags = read(R"({"agent_id":"7f3e2a10-0c4b-4d8e-9a51-2b6c8d9e0f12","agent_name":"a","agent_tags":["x",1],)"
                         R"("default_policy":"deny"})");
    ASSERT_FALSE(bad_tags.has_value());
    EXPECT_NE(bad_tags.error().message.find("expected a string"), std::string::npos);

    auto missing = read(R"({"agent_name":"a"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `agent_id`");

    auto not_object = read("[]");
    ASSERT_FALSE(not_object.has_value());
    EXPECT_EQ(not_object.error().message, "invalid type: sequence, expected struct AgentInfoResponse");
}
