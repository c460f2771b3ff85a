// A minimal WebSocket endpoint: accepts the upgrade and keeps the socket
// open, reading and discarding messages until the peer closes. It stands in
// for the socket hub until that is wired in.
#pragma once

#include "http/server.h"

namespace tolvane::websocket {

// Messages up to 8 MiB; pings and idle timeouts as Beast suggests for servers.
http::WebSocketEndpoint HoldOpenEndpoint();

}  // namespace tolvane::websocket
