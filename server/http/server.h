// The HTTP/1.1 server.
//
// Process model: one io_context run by io_threads threads; every connection
// is a coroutine on its own strand. Handlers are synchronous and run on a
// bounded worker pool (worker_threads); the connection's coroutine awaits
// them, so no I/O thread ever blocks on a handler. A request whose whole walk
// is inline_ok (health check, CORS preflight) is answered on the I/O thread
// without the pool hop.
//
// Connections: keep-alive per HTTP/1.1 (Connection: close and HTTP/1.0
// honoured), pipelined requests answered in order, "Expect: 100-continue"
// answered before the body is read. Refused with an answer and a close: a
// malformed request (400), a header section over header_limit (431), a body
// over body_limit (413; by Content-Length before any of the body is read).
// There are no read, write or idle timeouts.
//
// This header is Beast-free; http/ws_handoff.h declares the WebSocket
// hand-off for the WebSocket layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/router.h"

namespace tolvane::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8080;
  int io_threads = 2;
  int worker_threads = 32;
  std::size_t body_limit = 104857600;  // 100 MiB
  std::size_t header_limit = 32 * 1024;
};

// The connection of an accepted WebSocket upgrade request (http/ws_handoff.h).
struct WebSocketHandoff;
// Receives the connection once the walk has marked the answer with
// Context::UpgradeWebSocket() and the request is an upgrade request. Called
// on the connection's strand; it must not block (start a coroutine).
using WebSocketEndpoint = std::function<void(std::unique_ptr<WebSocketHandoff>)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops the server and waits for running handlers to finish.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration happens before Start()/Run().
  Router& router() noexcept;
  void SetWebSocketEndpoint(WebSocketEndpoint endpoint);

  // Binds and listens now. Port 0 picks a free port. Returns the bound port.
  // Throws std::system_error, e.g. "listen tcp4 :8080: bind: Address already in use".
  std::uint16_t Listen();
  // Serves on io_threads threads, the calling one included; returns after
  // Stop(). Listens first when Listen() was not called.
  void Run();
  // Like Run() but on background threads; returns at once.
  void Start();
  // Stops accepting and serving; open connections are dropped. Safe to call
  // from any thread that is not an I/O thread of this server, and twice.
  void Stop();

  // The bound port (0 before Listen()).
  std::uint16_t port() const noexcept;

  // Runs work on the worker pool (background jobs that must not hold an I/O
  // thread). Exceptions are logged and dropped.
  void Post(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::http
