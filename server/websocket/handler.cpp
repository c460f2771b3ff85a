// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "websocket/handler.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "auth/auth.h"
#include "db/active_class.h"
#include "http/ws_handoff.h"
#include "util/log.h"
#include "websocket/hub.h"
#include "websocket/protocol.h"

namespace tolvane::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxIncoming = 8u << 20;
// Stream frames waiting for a watcher: one per stream at most (a newer frame
// of the stream replaces the queued one) and this many in all (the oldest
// gives way).
constexpr std::size_t kMaxQueuedStreamFrames = 64;
// Other messages are never dropped; a socket that lets this many pile up is
// not reading and is closed.
constexpr std::size_t kMaxQueuedMessages = 1024;
constexpr std::size_t kMaxQueuedBytes = 32u << 20;
// A read buffer grown beyond this by a large message is given back.
constexpr std::size_t kKeptReadBuffer = 64u << 10;
// Threads that run the class look-up of connecting students.
constexpr int kLookupThreads = 4;

class Connection;

// One per io_context: the threads that run the database look-up of
// connecting students, and the connections open on that context. When the
// context is torn down (its server stopped and destroyed), this service is
// shut down before the sockets and strands it relies on: it finishes the
// look-ups and takes the context's connections out of the process-wide hub,
// which outlives every server.
class SocketService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit SocketService(asio::execution_context& ctx) : service(ctx) { pool_.emplace(kLookupThreads); }

  asio::thread_pool::executor_type lookup_executor() { return pool_->get_executor(); }

  void Add(Connection* c) {
    std::lock_guard lock(mu_);
    open_.insert(c);
  }
  void Remove(Connection* c) {
    std::lock_guard lock(mu_);
    open_.erase(c);
  }

 private:
  void shutdown() override;

  std::optional<asio::thread_pool> pool_;
  std::mutex mu_;
  std::unordered_set<Connection*> open_;
};

asio::execution_context::id SocketService::id;

// One accepted WebSocket: the stream (used on its strand only), the
// outgoing queue (any thread) and the hub registration.
class Connection final : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  Connection(beast::tcp_stream&& stream, std::string addr, SocketService& service)
      : ws_(std::move(stream)), ex_(ws_.get_executor()), addr_(std::move(addr)), service_(service) {
    service_.Add(this);
  }
  ~Connection() override { service_.Remove(this); }

  bws::stream<beast::tcp_stream>& ws() { return ws_; }
  const std::string& addr() const { return addr_; }

  void Send(Frame frame, std::optional<StreamTag> stream) override {
    bool overflow = false, start = false;
    {
      std::lock_guard lock(mu_);
      if (dead_ || !frame) return;
      if (stream) {
        // The watcher is behind this stream: its queued frame is stale.
        auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.stream == stream; });
        if (same != queue_.end()) {
          queue_.erase(same);
          --stream_frames_;
        } else if (stream_frames_ >= kMaxQueuedStreamFrames) {
          auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Item& i) { return i.stream.has_value(); });
          queue_.erase(oldest);
          --stream_frames_;
        }
        queue_.push_back(Item{std::move(frame), stream});
        ++stream_frames_;
      } else if (queue_.size() - stream_frames_ >= kMaxQueuedMessages ||
                 other_bytes_ + frame->size() > kMaxQueuedBytes) {
        overflow = true;
        KillLocked();
      } else {
        other_bytes_ += frame->size();
        queue_.push_back(Item{std::move(frame), std::nullopt});
      }
      if (!overflow && !writing_) start = writing_ = true;
    }
    if (overflow) {
      log::Printf("[WS] Closing %s: its outgoing queue is full", addr_.c_str());
      asio::post(ex_, [self = shared_from_this()] { self->DropTcp(); });
    } else if (start) {
      asio::post(ex_, [self = shared_from_this()] { self->WriteNext(); });
    }
  }

  // Nothing is written any more; queued messages are dropped.
  void Kill() {
    std::lock_guard lock(mu_);
    KillLocked();
  }

  // On the strand: ends the TCP connection; a pending read or write fails.
  void DropTcp() {
    beast::error_code ec;
    tcp::socket& s = beast::get_lowest_layer(ws_).socket();
    if (!s.is_open()) return;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  // The hub registration; Leave() takes it out of the hub once, whichever
  // of the reader's end and the context's teardown comes first.
  void Joined(std::shared_ptr<const SocketClient> client) {
    {
      std::lock_guard lock(mu_);
      client_ = client;
    }
    Hub().Register(client);
  }
  void Leave() {
    std::shared_ptr<const SocketClient> client;
    {
      std::lock_guard lock(mu_);
      client = client_.lock();
      client_.reset();
    }
    if (client) Hub().Unregister(client);
  }

 private:
  struct Item {
    Frame bytes;
    std::optional<StreamTag> stream;  // unset: a message that must arrive
  };

  void KillLocked() {
    dead_ = true;
    queue_.clear();
    stream_frames_ = 0;
    other_bytes_ = 0;
  }

  // On the strand: writes the queue's head, then the next one, until empty.
  void WriteNext() {
    Frame next;
    {
      std::lock_guard lock(mu_);
      if (dead_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      Item item = std::move(queue_.front());
      queue_.pop_front();
      if (item.stream) --stream_frames_;
      else other_bytes_ -= item.bytes->size();
      next = std::move(item.bytes);
    }
    const std::string& bytes = *next;
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                    [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) {
                      if (!ec) return self->WriteNext();
                      // The peer is gone or broken; its reader sees the same
                      // and unregisters it.
                      {
                        std::lock_guard lock(self->mu_);
                        self->KillLocked();
                        self->writing_ = false;
                      }
                      self->DropTcp();
                    });
  }

  bws::stream<beast::tcp_stream> ws_;
  const asio::any_io_executor ex_;  // the connection's strand
  const std::string addr_;
  SocketService& service_;

  std::mutex mu_;
  std::deque<Item> queue_;          // not holding the frame being written
  std::size_t stream_frames_ = 0;   // stream frames in queue_
  std::size_t other_bytes_ = 0;     // bytes of the other messages in queue_
  bool writing_ = false;            // a WriteNext chain is running
  bool dead_ = false;
  std::weak_ptr<const SocketClient> client_;  // weak: the client owns this connection
};

void SocketService::shutdown() {
  // Running look-ups finish; queued ones are dropped with their coroutines.
  pool_->stop();
  pool_->join();
  pool_.reset();
  std::vector<Connection*> open;
  {
    std::lock_guard lock(mu_);
    open.assign(open_.begin(), open_.end());
  }
  // No context thread runs any more: mute every connection first, so that
  // taking them out of the hub posts nothing to strands being torn down.
  for (Connection* c : open) c->Kill();
  for (Connection* c : open) c->Leave();
}

// "host:port" of the peer, with an IPv6 host in brackets; "" when the
// connection is already gone.
std::string RemoteAddress(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The class in session for the student, looked up on the service's threads
// so that no I/O thread waits for the database; 0 on any failure.
asio::awaitable<std::int64_t> ClassInSession(SocketService& service, db::DB& db, std::int64_t studentId) {
  try {
    co_return co_await asio::co_spawn(
        service.lookup_executor(),
        [&db, studentId]() -> asio::awaitable<std::int64_t> {
          co_return db::FindActiveClassForStudent(db, studentId);
        },
        asio::use_awaitable);
  } catch (const std::exception& e) {
    log::Printf("[WS] Class look-up for student %lld failed: %s", static_cast<long long>(studentId), e.what());
  }
  co_return 0;
}

void Dispatch(const SocketClient& client, std::string_view text) {
  std::optional<Incoming> msg = DecodeEnvelope(text);
  if (!msg) return;
  const std::string& event = msg->event;
  if (event == kEventSubscribe || event == kEventUnsubscribe) {
    if (client.role != kRoleTeacher) return;
    std::int64_t studentId = EventStudentID(msg->data);
    if (studentId <= 0) return;
    if (event == kEventSubscribe) Hub().Subscribe(client.addr, studentId);
    else Hub().Unsubscribe(client.addr, studentId);
  } else if (event == kEventScreenshotFrame || event == kEventWebcamFrame) {
    Hub().RelayFrame(client.student_id, event, msg->data);
  }
}

asio::awaitable<void> Serve(std::shared_ptr<Connection> conn, bhttp::request<bhttp::string_body> request,
                            ConnectParams params, db::DB& db, SocketService& service) {
  auto& ws = conn->ws();
  beast::error_code ec;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto client = std::make_shared<SocketClient>();
  client->conn = conn;
  client->student_id = params.student_id;
  client->class_id = params.class_id;
  client->staff_id = params.staff_id;
  client->role = params.role;
  client->addr = conn->addr();

  if (params.role == kRoleStudent) {
    std::int64_t inSession = co_await ClassInSession(service, db, params.student_id);
    if (inSession > 0) client->class_id = inSession;
  } else if (params.role == kRoleTeacher) {
    std::string token = TeacherToken(request[bhttp::field::authorization], params.token);
    std::string refusal;
    try {
      client->staff_id = auth::ParseToken(token).staffId;
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (!refusal.empty()) {
      log::Printf("[WS] Teacher connection refused (Address: %s): %s", client->addr.c_str(), refusal.c_str());
      co_await ws.async_close(bws::close_reason(bws::close_code::policy_error, "invalid staff token"),
                              asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
  }

  // Leaves the hub however this coroutine ends (also when it is destroyed
  // unfinished because its server goes away).
  struct Membership {
    Connection& c;
    ~Membership() { c.Leave(); }
  } membership{*conn};
  conn->Joined(client);

  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto data = buffer.cdata();
    try {
      Dispatch(*client, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } catch (const std::exception& e) {
      log::Printf("[WS] Message from %s dropped: %s", client->addr.c_str(), e.what());
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
  }
  conn->Leave();
  conn->DropTcp();
}

}  // namespace

http::WebSocketEndpoint WebSocketHandler(db::DB& db) {
  return [&db](std::unique_ptr<http::WebSocketHandoff> handoff) {
    asio::any_io_executor ex = handoff->stream.get_executor();
    std::string addr = RemoteAddress(handoff->stream.socket());
    if (addr.empty()) return;  // the peer left before its upgrade was served
    auto& service = asio::use_service<SocketService>(asio::query(ex, asio::execution::context));
    ConnectParams params = ParseConnectParams(handoff->request.target());

    auto conn = std::make_shared<Connection>(std::move(handoff->stream), std::move(addr), service);
    auto& ws = conn->ws();
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxIncoming);
    ws.auto_fragment(false);  // every message is one frame
    ws.text(true);
    asio::co_spawn(ex, Serve(std::move(conn), std::move(handoff->request), std::move(params), db, service),
                   asio::detached);
  };
}

}  // namespace tolvane::websocket
