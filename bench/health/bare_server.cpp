// The physical reference for GET /api/health: a bare Beast server on the
// same process model (one io_context, io_threads threads, a coroutine per
// connection on its own strand) that answers with the same bytes as our
// server, fields included, and does nothing else.
//   bench_bare_server [io_threads]
// Prints "listening on <port>" and serves until SIGINT or SIGTERM.
#include <utility>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Builds the HTTP Date value in GMT from fixed English day and month tables, so the result does
// not depend on the locale. Each thread caches the text and rebuilds it only when std::time
// reaches a new second.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // thread_local keeps the cache free of locks; the returned reference is this thread's own
  // string, and res.set copies it at once.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    // tm_year counts from 1900; tm_wday and tm_mon are zero-based indexes into the tables above.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

asio::awaitable<void> Session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // The buffer outlives each request, so bytes read past one request, such as a pipelined next
  // one, stay for the next read.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> res;
    res.version(req.version());
    if (req.target() == "/api/health" && req.method() == http::verb::get) {
      res.result(http::status::ok);
      res.set(http::field::vary, "Origin");
      res.set(http::field::access_control_allow_origin, "*");
      res.set(http::field::access_control_expose_headers, "Content-Disposition, Content-Length");
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"ok\":true}";
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Not Found";
    }
    res.set(http::field::date, HttpDate());
    res.content_length(res.body().size());
    // keep_alive sets the Connection header to fit the request's version; if the client did not
    // ask to keep the connection, the loop ends after this write.
    res.keep_alive(req.keep_alive());
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  // Half-closes the sending side and ignores errors; the socket closes when the stream goes out of
  // scope.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(asio::io_context& ioc, tcp::acceptor& acceptor) {
  for (;;) {
    // Each socket gets its own strand, and the session runs on that socket's executor, so one
    // connection's handlers never run at the same time.
    tcp::socket socket(asio::make_strand(ioc));
    beast::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A failed accept is retried unless the acceptor has been closed.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Every I/O thread inherits this mask, so SIGINT and SIGTERM stay pending for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int io_threads = argc > 1 ? std::atoi(argv[1]) : 2;
  // atoi gives 0 for non-numeric input, so a bad count becomes one thread.
  if (io_threads < 1) io_threads = 1;
  asio::io_context ioc(io_threads);
  // Port 0 lets the system choose a free port; the constructor binds and listens, and
  // local_endpoint reports the port.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(ioc, Accept(ioc, acceptor), asio::detached);
  std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
