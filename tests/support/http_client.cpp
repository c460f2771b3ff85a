// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "support/http_client.h"

#include <algorithm>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tolvane::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

tcp::endpoint Loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

// Runs the io_context until the operation that start() began has completed.
// Only until then: timers that the stream leaves behind must not hold us.
template <class Start>
beast::error_code RunOp(asio::io_context& ioc, Start start) {
  // would_block is a sentinel that survives only if the context runs out of work before the
  // handler fires. The handler accepts any extra arguments, such as a byte count, and keeps just
  // the error code.
  beast::error_code result = asio::error::would_block;
  bool done = false;
  start([&result, &done](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // restart is needed because an earlier run that ran out of work leaves the context stopped.
  // Stopping at done rather than calling run() matters because expires_after leaves a timer
  // pending that run() would wait for.
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

// Merges fields case-insensitively: two "Set-Cookie" fields "a" and "b" become one "set-cookie"
// entry "a, b".
void AddHeader(HttpResponse& r, std::string name, std::string value) {
  std::string key = Lower(name);
  auto it = r.headers.find(key);
  if (it == r.headers.end()) {
    r.headers.emplace(std::move(key), std::move(value));
  } else {
    it->second += ", " + value;
  }
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body, nullptr, false); }

// ---- HttpClient ----

struct HttpClient::Impl {
  std::uint16_t port;
  std::chrono::milliseconds timeout;
  asio::io_context ioc;
  // Empty means no open connection. Connect emplaces a fresh stream for each connection and Drop
  // resets it.
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  int connections = 0;
  int used = 0;  // requests sent on the current connection

  // Clears the read buffer so bytes left from the previous connection cannot be parsed as a
  // response. connections counts only successful connects.
  beast::error_code Connect() {
    stream.emplace(ioc);
    buffer.clear();
    used = 0;
    stream->expires_after(timeout);
    beast::error_code ec = RunOp(ioc, [&](auto h) { stream->async_connect(Loopback(port), std::move(h)); });
    if (ec) {
      stream.reset();
    } else {
      ++connections;
    }
    return ec;
  }

  void Drop() {
    if (stream) {
      beast::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
      stream.reset();
    }
  }

  // Writes the request, then reads one response, each under a fresh deadline. On success it fills
  // status, headers and body, counts the request, and drops the connection when the server did not
  // keep it alive. On failure status stays 0, and retryable tells Request whether to reconnect and
  // send again.
  HttpResponse Exchange(bhttp::request<bhttp::string_body>& req, bool head, bool& retryable) {
    HttpResponse out;
    retryable = false;
    stream->expires_after(timeout);
    beast::error_code ec = RunOp(ioc, [&](auto h) { bhttp::async_write(*stream, req, std::move(h)); });
    if (!ec) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(1u << 20);
      // A HEAD answer may carry Content-Length but never a body, so the parser must not wait for
      // one.
      if (head) parser.skip(true);
      stream->expires_after(timeout);
      ec = RunOp(ioc, [&](auto h) { bhttp::async_read(*stream, buffer, parser, std::move(h)); });
      if (!ec) {
        auto res = parser.release();
        out.status = static_cast<int>(res.result_int());
        for (const auto& f : res) AddHeader(out, std::string(f.name_string()), std::string(f.value()));
        out.body = std::move(res.body());
        ++used;
        if (!res.keep_alive()) Drop();
        return out;
      }
    }
    // A kept-alive connection that the server had closed fails at once.
    retryable = used > 0 && ec != beast::error::timeout;
    out.error = ec.message();
    Drop();
    return out;
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
}

HttpClient::~HttpClient() { impl_->Drop(); }

HttpResponse HttpClient::Request(std::string_view method, std::string_view target, std::string body,
                                 HeaderList headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // Names are compared case-insensitively, so a caller-supplied Host, Content-Length or
  // Transfer-Encoding replaces the defaults added below.
  bool has_host = false, has_length = false;
  for (auto& [k, v] : headers) {
    std::string key = Lower(k);
    has_host |= key == "host";
    has_length |= key == "content-length" || key == "transfer-encoding";
    req.insert(k, v);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  req.body() = std::move(body);
  // Example: a GET with an empty body gets no Content-Length, while a POST with an empty body gets
  // "Content-Length: 0".
  if (!has_length && (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req.content_length(req.body().size());
  }
  const bool head = method == "HEAD";

  // At most two attempts. The second runs only when the first failed on a reused connection
  // without timing out. Exchange has already dropped that connection, so this pass reconnects, and
  // a nonzero status ends the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!impl_->stream) {
      if (beast::error_code ec = impl_->Connect()) {
        HttpResponse out;
        out.error = "connect: " + ec.message();
        return out;
      }
    }
    bool retryable = false;
    HttpResponse out = impl_->Exchange(req, head, retryable);
    if (out.status != 0 || !retryable) return out;
  }
  HttpResponse out;
  out.error = "no answer";
  return out;
}

HttpResponse HttpClient::Get(std::string_view target, HeaderList headers) {
  return Request("GET", target, "", std::move(headers));
}

HttpResponse HttpClient::PostJSON(std::string_view target, const nlohmann::json& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Request("POST", target, body.dump(), std::move(headers));
}

int HttpClient::connections() const { return impl_->connections; }

void HttpClient::Close() { impl_->Drop(); }

// ---- RawConnection ----

struct RawConnection::Impl {
  std::chrono::milliseconds timeout;
  asio::io_context ioc;
  // Declared after ioc, so the context is built before the stream and destroyed after it.
  beast::tcp_stream stream{ioc};
  std::string received;
  bool connected = false;
  bool closed = false;

  // Reads once; false when the peer closed, an error or the deadline came.
  bool ReadSome() {
    std::array<char, 16384> buf;
    std::size_t got = 0;
    // The inner handler records the byte count, then passes only the error on to RunOp. Any bytes
    // reported with the error are still appended.
    beast::error_code ec = RunOp(ioc, [&](auto h) {
      stream.async_read_some(asio::buffer(buf), [&got, h = std::move(h)](beast::error_code e, std::size_t n) mutable {
        got = n;
        h(e);
      });
    });
    received.append(buf.data(), got);
    // A timeout leaves closed false, since the peer may still be open. End of stream, a reset or
    // another error marks it closed.
    if (ec && ec != beast::error::timeout) closed = true;
    return !ec;
  }
};

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->stream.expires_after(timeout);
  beast::error_code ec =
      RunOp(impl_->ioc, [&](auto h) { impl_->stream.async_connect(Loopback(port), std::move(h)); });
  impl_->connected = !ec;
}

RawConnection::~RawConnection() {
  beast::error_code ec;
  impl_->stream.socket().close(ec);
}

bool RawConnection::connected() const { return impl_->connected; }

bool RawConnection::Send(std::string_view bytes) {
  impl_->stream.expires_after(impl_->timeout);
  beast::error_code ec = RunOp(impl_->ioc, [&](auto h) {
    asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()), std::move(h));
  });
  return !ec;
}

std::string RawConnection::ReadUntil(std::string_view marker) {
  // One deadline covers the whole loop, not each read, so a slow trickle of bytes cannot stretch
  // it. ReadToEnd works the same way.
  impl_->stream.expires_after(impl_->timeout);
  while (impl_->received.find(marker) == std::string::npos) {
    if (!impl_->ReadSome()) break;
  }
  return impl_->received;
}

std::string RawConnection::ReadToEnd() {
  impl_->stream.expires_after(impl_->timeout);
  while (impl_->ReadSome()) {
  }
  return impl_->received;
}

void RawConnection::ShutdownWrite() {
  beast::error_code ec;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool RawConnection::peer_closed() const { return impl_->closed; }

std::string RawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawConnection c(port, timeout);
  if (!c.connected()) return {};
  c.Send(bytes);
  return c.ReadToEnd();
}

// Splits each response at its blank line and reads the status from characters 9–11 of the status
// line, so "HTTP/1.1 200 OK" gives 200. The body is exactly Content-Length bytes. 1xx, 204, 304
// and HEAD answers get none, so "HTTP/1.1 100 Continue" followed by a 200 with Content-Length 2
// yields two responses. A missing blank line, a malformed status line or a short body stops
// parsing and returns what was parsed so far.
std::vector<HttpResponse> ParseResponses(std::string_view raw, bool head_request) {
  std::vector<HttpResponse> out;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string_view head = raw.substr(0, end);
    HttpResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") break;
    r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    // Each pass drops the previous line and its CRLF, and lines without a colon are skipped. Once
    // find returns npos, the last line is handled and the loop ends.
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      AddHeader(r, std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t length = 0;
    if (!head_request && r.status >= 200 && r.status != 204 && r.status != 304 && !r.header("content-length").empty()) {
      length = std::stoul(r.header("content-length"));
    }
    // Needs the header block, the 4-byte blank line and the body. For example, end 30 and length 2
    // need 36 bytes.
    if (raw.size() < end + 4 + length) break;
    r.body = std::string(raw.substr(end + 4, length));
    raw.remove_prefix(end + 4 + length);
    out.push_back(std::move(r));
  }
  return out;
}

// ---- WsClient ----

struct WsClient::Impl {
  std::uint16_t port;
  std::chrono::milliseconds timeout;
  asio::io_context ioc;
  ws::stream<beast::tcp_stream> socket{ioc};
  bool open = false;
  int status = 0;
  std::string body;
  std::string error;
};

WsClient::WsClient(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
}

WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->socket).socket().close(ec);
}

// The TCP connect uses the tcp_stream deadline. expires_never then leaves later timeouts to the
// websocket timeout option, whose handshake limit is this client's timeout.
bool WsClient::Connect(std::string_view target, HeaderList headers) {
  Impl& m = *impl_;
  auto& lowest = beast::get_lowest_layer(m.socket);
  lowest.expires_after(m.timeout);
  beast::error_code ec = RunOp(m.ioc, [&](auto h) { lowest.async_connect(Loopback(m.port), std::move(h)); });
  if (ec) {
    m.error = "connect: " + ec.message();
    return false;
  }
  lowest.expires_never();
  ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = m.timeout;
  m.socket.set_option(t);
  // The decorator holds its own copy of headers and sets each one on the upgrade request,
  // replacing any field with the same name. Incoming messages are capped at 64 MiB.
  m.socket.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  m.socket.read_message_max(64u << 20);
  ws::response_type res;
  ec = RunOp(m.ioc, [&](auto h) {
    m.socket.async_handshake(res, "127.0.0.1:" + std::to_string(m.port), target, std::move(h));
  });
  // Recorded before the error check, so a refused upgrade, such as a 401, still leaves its status
  // and body for the test.
  m.status = static_cast<int>(res.result_int());
  m.body = res.body();
  if (ec) {
    m.error = "handshake: " + ec.message();
    return false;
  }
  m.open = true;
  return true;
}

int WsClient::handshake_status() const { return impl_->status; }
const std::string& WsClient::handshake_body() const { return impl_->body; }
const std::string& WsClient::error() const { return impl_->error; }
bool WsClient::is_open() const { return impl_->open; }

bool WsClient::SendText(std::string_view text) {
  if (!impl_->open) return false;
  // The text or binary flag sets the frame type for this write. A failed write marks the client as
  // not open.
  impl_->socket.text(true);
  beast::error_code ec = RunOp(impl_->ioc, [&](auto h) {
    impl_->socket.async_write(asio::buffer(text.data(), text.size()), std::move(h));
  });
  if (ec) impl_->error = ec.message(), impl_->open = false;
  return !ec;
}

bool WsClient::SendBinary(std::string_view data) {
  if (!impl_->open) return false;
  impl_->socket.binary(true);
  beast::error_code ec = RunOp(impl_->ioc, [&](auto h) {
    impl_->socket.async_write(asio::buffer(data.data(), data.size()), std::move(h));
  });
  if (ec) impl_->error = ec.message(), impl_->open = false;
  return !ec;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  if (!m.open) return std::nullopt;
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code ec;
  // This cannot use RunOp, because the deadline belongs to this call rather than to the stream. It
  // runs until the handler fires or the deadline passes.
  m.socket.async_read(buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  m.ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && m.ioc.run_one_until(deadline) > 0) {
  }
  // On timeout the pending read is cancelled, and the context runs until its handler has been
  // called, since that handler refers by reference to locals of this frame.
  if (!done) {
    beast::get_lowest_layer(m.socket).socket().cancel();
    m.ioc.restart();
    while (!done && m.ioc.run_one() > 0) {
    }
    m.error = "read: timed out";
    m.open = false;
    return std::nullopt;
  }
  if (ec) {
    m.error = "read: " + ec.message();
    m.open = false;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

bool WsClient::Close() {
  Impl& m = *impl_;
  if (!m.open) return false;
  m.open = false;
  beast::error_code ec =
      RunOp(m.ioc, [&](auto h) { m.socket.async_close(ws::close_code::normal, std::move(h)); });
  if (ec) m.error = "close: " + ec.message();
  return !ec;
}

}  // namespace tolvane::testsupport
