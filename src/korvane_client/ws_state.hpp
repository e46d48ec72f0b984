#pragma once
// Shared state of the WebSocket flavour of KorvaneClient: what the WebSocket
// task and request_access both reach (sending half of the live connection,
// waiting access requests, the service's id map). The session code fills
// this in; every member guards itself and no lock is held across a wait.

namespace korvane {

struct WebSocketState {};

}  // namespace korvane
