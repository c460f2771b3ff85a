// The generic middleware of the web layer. Each factory returns a
// Middleware that carries its own dispatch hints (all of these are cheap and
// may run on the I/O thread), so register them with Use(factory()).
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace tolvane::http {

// Contains failures of every later layer: an http::Error escaping Next() is
// answered in plain text with its status and message, any other exception
// with 500 and its what(). Header fields already set (CORS) are kept.
Middleware Recover();

struct CorsOptions {
  // Comma-separated; "*" allows every origin, otherwise a listed origin equal
  // to the request's Origin is echoed.
  std::string allow_origins = "*";
  std::string allow_methods = "GET, POST, PATCH, PUT, DELETE, OPTIONS";
  // Empty: echo the preflight's Access-Control-Request-Headers.
  std::string allow_headers = "Origin, Content-Type, Accept, Authorization";
  std::string expose_headers = "Content-Disposition, Content-Length";
  bool allow_credentials = false;
  int max_age = 0;  // seconds; 0 sends no Access-Control-Max-Age
};

// Cross-origin headers on every answer. An OPTIONS request is a preflight:
// answered 204 here, without reaching any later entry.
Middleware Cors(CorsOptions options = {});

// Lets only WebSocket upgrade requests through (setting the local "allowed"
// to true); any other request gets 426 "Upgrade Required".
Middleware UpgradeGate();

// True when the request asks for a WebSocket: "Connection" holds the token
// "upgrade" and "Upgrade" the token "websocket" (both case-insensitive).
bool IsWebSocketUpgrade(const Context& ctx);

// The plain-text error answer: status and message, keeping the header fields
// already set, and cancelling any WebSocket hand-off.
void AnswerErrorText(Context& ctx, int status, std::string_view message);

// Adds a token to the response's Vary field unless it is already listed.
void AddVary(Context& ctx, std::string_view token);

}  // namespace tolvane::http
