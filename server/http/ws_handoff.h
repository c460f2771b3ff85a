// The WebSocket hand-off between the HTTP server and the WebSocket layer.
// Includes Beast: only server/http and server/websocket include this header.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/context.h"
#include "http/server.h"

namespace tolvane::http {

struct WebSocketHandoff {
  // The connection, on its own strand (stream.get_executor()).
  boost::beast::tcp_stream stream;
  // The upgrade request, to pass to websocket::stream::async_accept.
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The request-local values that middleware set during the walk.
  Locals locals;
  // Bytes the client sent after the request, already read from the socket.
  // A conforming client sends nothing before the 101 answer, so this is
  // normally empty.
  boost::beast::flat_buffer buffer;
};

}  // namespace tolvane::http
