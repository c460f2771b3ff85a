// The physical reference of the relay benchmark: a bare Beast WebSocket
// server on 127.0.0.1 that does the least the hub must do. A teacher socket
// ("role=teacher" in the query; no token check) subscribes with the hub's
// "teacher:subscribe" event; a student socket ("studentId=N") is sent one
// start command when it connects, and every message it sends is forwarded
// unchanged, without any JSON work, to the teachers subscribed to it. Each
// socket has a strand and an unbounded outgoing queue.
//   bench_ws_bare [io_threads]
// Prints "listening on <port>" and serves until SIGINT or SIGTERM.
#include <utility>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::use_awaitable;

using Bytes = std::shared_ptr<const std::string>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  bws::stream<beast::tcp_stream> ws;

  void Send(Bytes b) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(b));
    if (writing_) return;
    writing_ = true;
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  }

 private:
  void WriteNext() {
    Bytes b;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) {
        writing_ = false;
        return;
      }
      b = std::move(q_.front());
      q_.pop_front();
    }
    ws.async_write(asio::buffer(*b), [self = shared_from_this(), b](beast::error_code ec, std::size_t) {
      if (!ec) self->WriteNext();
    });
  }
  std::mutex mu_;
  std::deque<Bytes> q_;
  bool writing_ = false;
};

std::shared_mutex g_mu;
std::map<long long, std::vector<std::weak_ptr<Conn>>> g_watchers;

long long QueryNumber(std::string_view target, std::string_view name) {
  auto at = target.find(std::string(name) + "=");
  return at == std::string_view::npos ? 0 : std::atoll(target.data() + at + name.size() + 1);
}

asio::awaitable<void> Session(tcp::socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket));
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  co_await bhttp::async_read(conn->ws.next_layer(), buf, req, kAwait);
  conn->ws.read_message_max(8u << 20);
  conn->ws.auto_fragment(false);
  conn->ws.text(true);
  co_await conn->ws.async_accept(req, kAwait);
  const bool teacher = req.target().find("role=teacher") != std::string_view::npos;
  const long long student = QueryNumber(req.target(), "studentId");
  if (!teacher)
    conn->Send(std::make_shared<const std::string>("{\"event\":\"start_screenshot_stream\",\"data\":null}\n"));
  beast::flat_buffer in;
  beast::error_code ec;
  for (;;) {
    co_await conn->ws.async_read(in, asio::redirect_error(kAwait, ec));
    if (ec) break;
    std::string text = beast::buffers_to_string(in.data());
    in.consume(in.size());
    if (teacher) {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.value("event", "") == "teacher:subscribe") {
        std::unique_lock lock(g_mu);
        g_watchers[j["data"].value("studentId", 0LL)].push_back(conn);
      }
      continue;
    }
    auto bytes = std::make_shared<const std::string>(std::move(text));
    std::shared_lock lock(g_mu);
    auto it = g_watchers.find(student);
    if (it == g_watchers.end()) continue;
    for (auto& w : it->second)
      if (auto c = w.lock()) c->Send(bytes);
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(s, kAwait);
    s.set_option(tcp::no_delay(true));
    auto ex = s.get_executor();
    asio::co_spawn(ex, Session(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  asio::io_context ioc(threads);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(ioc, Accept(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::_Exit(0);
}
