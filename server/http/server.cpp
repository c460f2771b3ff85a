// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "http/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/url.h"
#include "http/ws_handoff.h"
#include "util/log.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

constexpr auto kAwait = asio::use_awaitable;

// The Date field, formatted once per second per thread.
const std::string& HttpDate() {
  // Indexed by tm_wday (0 = Sunday) and tm_mon (0 = January) as gmtime_r fills them.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Each thread caches its own second and text, so no lock is needed; callers copy the result at
  // once, since a call in a later second overwrites it.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

// A header name or value must not smuggle line breaks into the answer.
std::string_view Clean(std::string_view s, std::string& scratch) {
  // Without CR or LF the input view is returned as is and scratch stays untouched; each value
  // needs its own scratch, because the result may point into it.
  if (s.find_first_of("\r\n") == std::string_view::npos) return s;
  scratch.assign(s);
  for (char& c : scratch) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return scratch;
}

bool BodylessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// Turns the handler's answer into the message on the wire.
void FillResponse(Response&& r, bool head, unsigned version, bool keep_alive, BeastResponse& res) {
  // A status that is not three digits, e.g. 0 or 1000, goes out as 500.
  int status = (r.status < 100 || r.status > 999) ? 500 : r.status;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  bool has_type = false;
  std::string s1, s2;
  for (const auto& [name, value] : r.headers) {
    // Framing headers and Date are set by the server below, so the handler's copies are dropped to
    // keep exactly one value of each.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Date")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Content-Type")) has_type = true;
    res.insert(Clean(name, s1), Clean(value, s2));
  }
  res.set(bhttp::field::date, HttpDate());
  // 1xx, 204 and 304 carry no body, so they get no Content-Type, no Content-Length and no body.
  if (!BodylessStatus(status)) {
    if (!has_type) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    // For HEAD the length a GET would get is announced, but the body itself is not sent.
    res.content_length(r.body.size());
    if (!head) res.body() = std::move(r.body);
  }
  res.keep_alive(keep_alive);
}

// The body is moved out of req, so afterwards req still holds the head but no body.
Request ToRequest(BeastRequest& req, const std::string& remote) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.headers.reserve(8);
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  r.remote_address = remote;
  return r;
}

bool IsHttpCategory(const beast::error_code& ec) {
  // bad_method only serves to reach the HTTP parser's error category; any error of that category
  // matches.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

enum class ReadFailure { kClose, kBadRequest, kTooLarge, kHeaderTooLarge };

// The specific checks come first because header_limit, body_limit, end_of_stream and
// partial_message belong to the HTTP category too and would otherwise become 400.
ReadFailure Classify(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return ReadFailure::kHeaderTooLarge;
  if (ec == bhttp::error::body_limit) return ReadFailure::kTooLarge;
  // A client that closes between or inside requests gets no answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return ReadFailure::kClose;
  if (IsHttpCategory(ec)) return ReadFailure::kBadRequest;
  return ReadFailure::kClose;  // reset, eof and other socket errors
}

}  // namespace

struct Server::Impl {
  // A non-positive io_threads or worker_threads is raised to 1 for the concurrency hint and the
  // pool size.
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        ioc(options.io_threads > 0 ? options.io_threads : 1),
        pool(static_cast<std::size_t>(options.worker_threads > 0 ? options.worker_threads : 1)) {}

  ServerOptions options;
  Router router;
  WebSocketEndpoint ws_endpoint;

  // Destruction runs bottom-up: the pool (joined) and the acceptor go before
  // the io_context whose queue still owns the suspended connections.
  asio::io_context ioc;
  // Empty until ListenLocked binds.
  std::optional<tcp::acceptor> acceptor;
  asio::thread_pool pool;
  // Keeps ioc.run() from returning while no connection is open; Stop() resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Guards threads, accepting, stopped and the creation of acceptor.
  std::mutex mu;
  std::vector<std::thread> threads;
  bool accepting = false;
  bool stopped = false;
  // Atomic so that port() reads it without taking mu.
  std::atomic<std::uint16_t> port{0};

  std::uint16_t ListenLocked();
  void StartThreads(int n);
  void RunIo();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(tcp::socket socket);
  asio::awaitable<void> Refuse(beast::tcp_stream& stream, unsigned version, int status, std::string text);
};

std::uint16_t Server::Impl::ListenLocked() {
  // Already listening: a later Listen(), Start() or Run() reuses the bound acceptor.
  if (acceptor) return port;
  // The wildcard address is shown empty, giving messages like "listen tcp4 :8080: bind: ...".
  std::string shown = (options.address == "0.0.0.0" ? std::string() : options.address) + ":" +
                      std::to_string(options.port);
  beast::error_code ec;
  asio::ip::address addr = asio::ip::make_address(options.address, ec);
  if (ec) throw std::system_error(ec, "listen tcp4 " + shown);
  tcp::endpoint ep(addr, options.port);
  tcp::acceptor a(ioc);
  a.open(ep.protocol(), ec);
  if (ec) throw std::system_error(ec, "listen tcp4 " + shown + ": socket");
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) throw std::system_error(ec, "listen tcp4 " + shown + ": bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(ec, "listen tcp4 " + shown + ": listen");
  // With port 0 the kernel chooses the port; reading it back here gives the value Listen()
  // returns.
  port = a.local_endpoint().port();
  acceptor.emplace(std::move(a));
  return port;
}

void Server::Impl::RunIo() {
  // An exception that escapes a handler unwinds run(); it is logged and run() is entered again, so
  // the thread only returns once ioc is stopped or out of work.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::Printf("http: I/O thread caught: %s", e.what());
    } catch (...) {
      log::Line("http: I/O thread caught an unknown exception");
    }
  }
}

void Server::Impl::StartThreads(int n) {
  std::lock_guard lock(mu);
  // Stop() is final: ioc has been stopped and the work guard dropped, so a restart is refused.
  if (stopped) throw std::logic_error("http::Server: started after Stop()");
  ListenLocked();
  // Only the first start creates the work guard and the single accept loop; later calls only add
  // threads.
  if (!accepting) {
    accepting = true;
    work.emplace(asio::make_work_guard(ioc));
    asio::co_spawn(ioc, AcceptLoop(), asio::detached);
  }
  // Run() passes io_threads - 1 because its caller serves too: io_threads = 2 starts one thread
  // here, and 0 or less starts none.
  for (int i = 0; i < n; ++i) threads.emplace_back([this] { RunIo(); });
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    // Each socket gets its own strand, so one connection's coroutine never runs on two I/O threads
    // at once.
    tcp::socket socket(asio::make_strand(ioc));
    beast::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(kAwait, ec));
    if (ec) {
      // Closing the acceptor aborts the pending accept, which ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors or a transient network error: back off briefly.
      log::Printf("http: accept failed: %s", ec.message().c_str());
      // The 50 ms pause keeps a lasting failure such as descriptor exhaustion from spinning the
      // loop.
      asio::steady_timer timer(ioc, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    // Nagle's delay is turned off so that small answers go out at once; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Session(std::move(socket)), asio::detached);
  }
}

// Answers a request that cannot be served and closes the connection. The
// unread rest of the request is drained for a bounded while, so that the
// client sees the answer instead of a reset.
asio::awaitable<void> Server::Impl::Refuse(beast::tcp_stream& stream, unsigned version, int status,
                                           std::string text) {
  BeastResponse res;
  Response r;
  r.status = status;
  r.body = std::move(text);
  // Only HTTP/1.0 is answered as 1.0, every other version as 1.1; keep_alive false marks the
  // answer Connection: close.
  FillResponse(std::move(r), false, version == 10 ? 10 : 11, false, res);
  beast::error_code ec;
  co_await bhttp::async_write(stream, res, asio::redirect_error(kAwait, ec));
  // Sending FIN tells the client the answer is complete; this call overwrites the write's error,
  // so only a failed shutdown skips the drain.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // The drain stops after 2 seconds, after 8 MiB (8 << 20 bytes), at end of stream or on any read
  // error, whichever comes first.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  while (drained < (8u << 20)) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(kAwait, ec));
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> Server::Impl::Session(tcp::socket socket) {
  std::string remote;
  {
    beast::error_code ec;
    // When the peer is already gone this call fails, and remote stays empty for the request and
    // the logs.
    tcp::endpoint ep = socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::tcp_stream stream(std::move(socket));
  // The buffer outlives each request, so the bytes of a pipelined next request that were read
  // along with this one are parsed on the next pass.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A new parser for each request, since one parser handles one message; the limits are set
      // before any read.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(static_cast<std::uint64_t>(options.body_limit));
      beast::error_code ec;

      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(kAwait, ec));
      // is_done() right after the header means no body follows, so the continue answer and the
      // body read are skipped.
      if (!ec && !parser.is_done()) {
        const auto& head = parser.get();
        // The interim answer goes only to HTTP/1.1 clients that wait for it, before any of the
        // body is read; it is written raw because it is not a final response.
        if (head.version() >= 11 && EqualsIgnoreCase(head[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(kAwait, ec));
          if (ec) break;
        }
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(kAwait, ec));
      }
      if (ec) {
        // A failure before the header was parsed has no version, so the refusal goes out as
        // HTTP/1.1.
        unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        switch (Classify(ec)) {
          case ReadFailure::kClose: break;
          case ReadFailure::kBadRequest: co_await Refuse(stream, version, 400, "Bad Request"); break;
          case ReadFailure::kTooLarge: co_await Refuse(stream, version, 413, "Request Entity Too Large"); break;
          case ReadFailure::kHeaderTooLarge:
            co_await Refuse(stream, version, 431, "Request Header Fields Too Large");
            break;
        }
        // Every read failure ends the connection, whether or not it was answered.
        break;
      }

      BeastRequest req = parser.release();
      // Read before the walk, so a handler cannot change it; FillResponse also drops any
      // Connection header the handler sets.
      const bool keep_alive = req.keep_alive();
      const bool head = req.method() == bhttp::verb::head;
      Context ctx(ToRequest(req, remote), &router);
      // Inline walks run right here on the I/O thread and hold it for their whole duration.
      if (router.CanDispatchInline(ctx)) {
        router.Dispatch(ctx);
      } else {
        // The walk runs on the pool while this coroutine waits; capturing ctx by reference holds
        // because this frame does not go on until the walk is done, and the I/O thread serves
        // other connections meanwhile.
        co_await asio::co_spawn(
            pool.get_executor(),
            [&]() -> asio::awaitable<void> {
              router.Dispatch(ctx);
              co_return;
            },
            kAwait);
      }

      if (ctx.response().websocket_upgrade) {
        // The hand-off needs both a real upgrade request and an endpoint; stream, request, locals
        // and the buffer, which may already hold bytes sent after the request, move to the
        // endpoint, and the session ends without touching them.
        if (beast::websocket::is_upgrade(req) && ws_endpoint) {
          ws_endpoint(std::make_unique<WebSocketHandoff>(WebSocketHandoff{
              std::move(stream), std::move(req), std::move(ctx.locals), std::move(buffer)}));
          co_return;
        }
        Response& r = ctx.mutable_response();
        // Otherwise the marked answer is replaced: 426 when an endpoint exists but the request is
        // no upgrade, 500 when none is set; the walk's headers are dropped.
        r.status = ws_endpoint ? 426 : 500;
        r.body = ws_endpoint ? "Upgrade Required" : "WebSocket endpoint not configured";
        r.headers.clear();
      }

      BeastResponse res;
      FillResponse(std::move(ctx.mutable_response()), head, req.version(), keep_alive, res);
      co_await bhttp::async_write(stream, res, asio::redirect_error(kAwait, ec));
      if (ec) break;
      if (!keep_alive) {
        // Half-close, then leave the loop; the socket closes when stream goes out of scope.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
    }
  } catch (const std::exception& e) {
    // Only std::exception is caught here; the connection is dropped and logged with the peer
    // address.
    log::Printf("http: connection from %s dropped: %s", remote.c_str(), e.what());
  }
}

// ---- Server ----

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  // An I/O thread that called Stop() itself stays in threads; the threads left there are joined
  // here.
  Stop();
  std::vector<std::thread> rest;
  {
    std::lock_guard lock(impl_->mu);
    rest.swap(impl_->threads);
  }
  for (auto& t : rest) {
    if (t.joinable()) t.join();
  }
  // Waiting for the pool lets running handlers finish before Impl, and the router they use, is
  // destroyed.
  impl_->pool.join();
  beast::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
}

Router& Server::router() noexcept { return impl_->router; }

void Server::SetWebSocketEndpoint(WebSocketEndpoint endpoint) { impl_->ws_endpoint = std::move(endpoint); }

std::uint16_t Server::Listen() {
  std::lock_guard lock(impl_->mu);
  return impl_->ListenLocked();
}

void Server::Run() {
  impl_->StartThreads(impl_->options.io_threads - 1);
  impl_->RunIo();
}

void Server::Start() { impl_->StartThreads(impl_->options.io_threads > 0 ? impl_->options.io_threads : 1); }

void Server::Stop() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard lock(impl_->mu);
    // Set before stopping, under mu, so that a concurrent StartThreads cannot start the server
    // again.
    impl_->stopped = true;
    impl_->work.reset();
    // stop() makes every run() return even with connections open; their suspended coroutines stay
    // in ioc's queue until ioc is destroyed.
    impl_->ioc.stop();
    // A thread cannot join itself: an I/O thread that calls Stop() stays in
    // the list for the destructor.
    auto self = std::this_thread::get_id();
    for (auto it = impl_->threads.begin(); it != impl_->threads.end();) {
      if (it->get_id() != self) {
        joinable.push_back(std::move(*it));
        it = impl_->threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after mu is released; the threads moved out here are no longer in the list the
  // destructor joins.
  for (auto& t : joinable) t.join();
}

std::uint16_t Server::port() const noexcept { return impl_->port; }

void Server::Post(std::function<void()> work) {
  // The job's exceptions are caught inside it, so a failing job never escapes into a pool thread.
  asio::post(impl_->pool, [w = std::move(work)] {
    try {
      w();
    } catch (const std::exception& e) {
      log::Printf("http: background work failed: %s", e.what());
    } catch (...) {
      log::Line("http: background work failed");
    }
  });
}

}  // namespace tolvane::http
