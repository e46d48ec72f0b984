#pragma once
// A stand-in for the central service, on 127.0.0.1 (or another address) with
// a port chosen by the system, served from a thread of its own. It speaks TLS with a certificate
// from a throw-away test CA (or plain HTTP when asked), answers the REST API
// from scripted answers, and runs the WebSocket endpoint "/ws": it records
// every frame, answers "auth", "ping" and "access_request" as configured, and
// lets a test push messages, ping frames, a close frame or a dropped socket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::testing {

using FakeClock = std::chrono::steady_clock;

struct RestAnswer {
    unsigned status = 200;
    std::optional<std::string> content_type = std::string("application/json");  // none: no header
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer's head is sent
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::optional<std::string> header(const std::string& name) const;  // first, case ignored
};

struct WsFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;
    int connection = 0;  // 1 for the first WebSocket connection, then 2, ...
    FakeClock::time_point at;
};

// What the endpoint does with an "access_request".
struct AccessReplyPlan {
    enum class Mode {
        Approve,             // "access_response" approved (req_id and access_request_id)
        Refuse,              // "access_response" with status "denied" and `reason`
        PendingThenApprove,  // "pending" with an access_request_id, then an "access_decision"
        PendingThenRefuse,   //   naming only that access_request_id, after `decision_delay`
        Silence,             // no answer
    };
    Mode mode = Mode::Approve;
    std::optional<std::string> reason;
    std::chrono::milliseconds decision_delay{50};
};

struct FakeCentralOptions {
    bool tls = true;
    std::string address = "127.0.0.1";  // to listen on
    std::string host;                   // in the URLs; empty: the address
};

class FakeCentralService {
public:
    explicit FakeCentralService(FakeCentralOptions opts = {});
    ~FakeCentralService();
    FakeCentralService(const FakeCentralService&) = delete;
    FakeCentralService& operator=(const FakeCentralService&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "https://127.0.0.1:<port>" (http without TLS)
    std::string ws_url() const;    // "wss://127.0.0.1:<port>/ws" (ws without TLS)
    const std::string& ca_pem() const;  // trust anchor for clients

    // REST: answers by exact request target; unknown targets get 404 with a
    // "detail". Every request (WebSocket upgrades excluded) is recorded.
    void set_rest_answer(const std::string& target, RestAnswer answer);
    std::vector<RecordedRequest> rest_requests() const;

    // WebSocket. Authentication reply: the given text (default: an "auth_ok"
    // built from agent_info and rules below); none means silence.
    void set_auth_reply(std::optional<std::string> text);
    void set_auth_ok(nlohmann::json agent_info, nlohmann::json rules);
    void set_answer_pings(bool on);             // reply "pong" to "ping" (default on)
    void set_access_reply(AccessReplyPlan plan);
    void set_refuse_websocket(bool on);         // close upgrade attempts right after accept

    static nlohmann::json default_agent_info();

    // Every WebSocket frame received, in order, from all connections.
    std::vector<WsFrame> frames() const;
    std::vector<nlohmann::json> text_messages_of_type(const std::string& type) const;
    int ws_connections() const;                       // accepted upgrade attempts
    std::vector<FakeClock::time_point> ws_accept_times() const;

    // To the latest WebSocket connection.
    void push_text(std::string text);
    void push_binary(std::string data);
    void push_ping(std::string payload);
    void push_close();  // close frame
    void drop();        // socket closed without a close frame

    // Waits until pred() (evaluated under the service's lock) holds.
    bool wait_until(const std::function<bool(const FakeCentralService&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for the n-th (1-based) text message of a type and returns it.
    std::optional<nlohmann::json> wait_for_message(const std::string& type, std::size_t n = 1,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A loopback TCP port on which nothing listens (connections are refused).
std::uint16_t unused_loopback_port();

}  // namespace korvane::testing
