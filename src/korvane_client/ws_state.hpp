#pragma once
// Shared state of the WebSocket flavour of KorvaneClient: what the WebSocket
// task and request_access both reach. Each member guards itself; the plain
// mutexes are held only around one map or pointer operation, never across a
// suspension, and nothing is held while an access request waits.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "korvane_client/async_mutex.hpp"
#include "korvane_client/client.hpp"
#include "korvane_client/ws_connection.hpp"

namespace korvane {

// The waiting slot of one access request: a one-shot channel. A decision is
// sent into it; closing it without a value tells the waiter the connection is gone.
using DecisionChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ServerDecision)>;

struct WebSocketState {
    // ws_sender: the send half of the authenticated connection (empty while
    // none). sender_lock is held by each writer across queueing and flushing
    // one message, and by the session task while it fills or empties it.
    // The session task owns the connection; this is only a handle to it, so
    // a connection never outlives the runtime it was opened on.
    client::AsyncMutex sender_lock;
    std::mutex sender_mu;  // guards the handle itself
    std::weak_ptr<client::WsConnection> sender;

    // pending_requests: req_id -> waiting slot. The waiting request owns its
    // slot (so it never outlives the runtime); the table only reaches it.
    std::mutex pending_mu;
    std::unordered_map<std::string, std::weak_ptr<DecisionChannel>> pending_requests;

    // request_id_map: the service's access_request_id -> req_id.
    std::mutex id_map_mu;
    std::unordered_map<std::string, std::string> request_id_map;

    std::shared_ptr<client::WsConnection> current_sender() {
        std::lock_guard lk(sender_mu);
        return sender.lock();
    }
    void set_sender(std::shared_ptr<client::WsConnection> s) {
        std::lock_guard lk(sender_mu);
        sender = std::move(s);
    }
};

}  // namespace korvane
