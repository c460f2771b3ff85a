// Small synchronous clients for tests that talk to a server on 127.0.0.1:
// an HTTP/1.1 client with keep-alive, a raw-bytes connection for malformed
// or hand-made requests, and a WebSocket client. Every operation has a
// deadline, so a server that never answers fails the test instead of hanging
// it. This header is Beast-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::testsupport {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0 when no answer came (see error)
  // Lower-case names; repeated fields joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;
  std::string error;  // the transport failure, "" when an answer came

  // A field by case-insensitive name, "" when absent.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = 10s);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request on the kept-alive connection (opening one when needed,
  // and once more when the server had closed an idle one). Host and, for a
  // body or a POST/PUT/PATCH, Content-Length are added unless given.
  HttpResponse Request(std::string_view method, std::string_view target, std::string body = "",
                       HeaderList headers = {});
  HttpResponse Get(std::string_view target, HeaderList headers = {});
  // POST with a JSON body and Content-Type application/json.
  HttpResponse PostJSON(std::string_view target, const nlohmann::json& body, HeaderList headers = {});

  // TCP connections opened so far (keep-alive tests).
  int connections() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection for hand-made bytes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const;
  bool Send(std::string_view bytes);
  // Reads until everything received so far contains marker, the peer closes
  // or the deadline passes; returns everything received so far.
  std::string ReadUntil(std::string_view marker);
  // Reads until the peer closes or the deadline passes.
  std::string ReadToEnd();
  void ShutdownWrite();
  // True once the peer closed (or reset) the connection.
  bool peer_closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects, sends bytes, and returns what came back until the server closed
// the connection or the timeout passed.
std::string RawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout = 5s);

// Splits raw bytes into the HTTP responses they hold (1xx included; bodies
// by Content-Length, none at all when they answer HEAD requests). Stops at
// the first incomplete response.
std::vector<HttpResponse> ParseResponses(std::string_view raw, bool head = false);

// A WebSocket client.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the WebSocket at target with extra request fields. False on
  // failure; handshake_status() is then the HTTP status the server answered
  // with (0 when none), and handshake_body() its body.
  bool Connect(std::string_view target = "/ws", HeaderList headers = {});
  int handshake_status() const;
  const std::string& handshake_body() const;
  const std::string& error() const;

  bool SendText(std::string_view text);
  bool SendBinary(std::string_view data);
  // The next data message, or nullopt on timeout, close or error. After a
  // timeout the connection is unusable.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s);
  // The close handshake; true when the server answered it.
  bool Close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testsupport
