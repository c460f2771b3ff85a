// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "websocket/hold_open.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/ws_handoff.h"

namespace tolvane::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::size_t kMaxMessage = 8u << 20;

asio::awaitable<void> HoldOpen(std::unique_ptr<http::WebSocketHandoff> handoff) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(handoff->stream));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessage);
  beast::error_code ec;
  co_await ws.async_accept(handoff->request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  handoff.reset();
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    buffer.consume(buffer.size());
  }
}

}  // namespace

http::WebSocketEndpoint HoldOpenEndpoint() {
  return [](std::unique_ptr<http::WebSocketHandoff> handoff) {
    auto ex = handoff->stream.get_executor();
    asio::co_spawn(ex, HoldOpen(std::move(handoff)), asio::detached);
  };
}

}  // namespace tolvane::websocket
