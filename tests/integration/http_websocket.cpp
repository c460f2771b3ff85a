// The /ws upgrade gate and the WebSocket hand-off to the hold-open endpoint.
#include <gtest/gtest.h>

#include <atomic>

#include "http/middleware.h"
#include "http/server.h"
#include "http/ws_handoff.h"
#include "support/http_client.h"
#include "websocket/hold_open.h"

namespace tolvane::http {
namespace {

using testsupport::HttpClient;
using testsupport::WsClient;

// UpgradeGate sits on the /ws prefix and answers 426 to anything that is not a full WebSocket
// upgrade. A full upgrade reaches the /ws route, whose UpgradeWebSocket hands the connection to
// the endpoint set through SetWebSocketEndpoint.
class WebSocketGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(options);
    Router& router = server_->router();
    router.Use(Recover());
    router.Use(Cors());
    router.Use("/ws", UpgradeGate());
    router.Get("/ws", [](Context& c) { c.UpgradeWebSocket(); }, {.inline_ok = true});
    router.Get("/api/health", [](Context& c) { c.JSON(200, {{"ok", true}}); }, {.inline_ok = true});

    WebSocketEndpoint hold = websocket::HoldOpenEndpoint();
    // The callback takes ownership of the hand-off. It records whether the request's locals held a
    // true bool under "allowed", where a missing key or a non-bool counts as false. It then counts
    // the hand-off and passes it on to the hold-open endpoint.
    server_->SetWebSocketEndpoint([this, hold](std::unique_ptr<WebSocketHandoff> h) {
      const bool* allowed = nullptr;
      if (auto it = h->locals.find("allowed"); it != h->locals.end()) allowed = std::get_if<bool>(&it->second);
      allowed_seen_ = allowed != nullptr && *allowed;
      ++handoffs_;
      hold(std::move(h));
    });
    port_ = server_->Listen();
    server_->Start();
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> handoffs_{0};
  std::atomic<bool> allowed_seen_{false};
};

TEST_F(WebSocketGateTest, PlainRequestsAreRefused) {
  HttpClient client(port_);
  for (const char* method : {"GET", "POST"}) {
    testsupport::HttpResponse r = client.Request(method, "/ws");
    EXPECT_EQ(r.status, 426) << method;
    EXPECT_EQ(r.body, "Upgrade Required") << method;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << method;
  }
  // Half an upgrade is no upgrade.
  EXPECT_EQ(client.Get("/ws/", {{"Upgrade", "websocket"}}).status, 426);
  // Upgrade without Connection, or Connection without Upgrade, is refused. The gate also covers
  // /ws/ and /WS, so its prefix match ignores letter case and a trailing slash.
  EXPECT_EQ(client.Get("/WS", {{"Connection", "Upgrade"}}).status, 426);
  EXPECT_EQ(client.Get("/api/health").status, 200);
  EXPECT_EQ(handoffs_, 0);
}

TEST_F(WebSocketGateTest, UpgradeIsHandedToTheEndpointAndStaysOpen) {
  WsClient ws(port_);
  // A full handshake must give 101, exactly one hand-off, and a true "allowed" local.
  ASSERT_TRUE(ws.Connect("/ws?studentRkId=42", {{"Origin", "http://client.local"}})) << ws.error();
  EXPECT_EQ(ws.handshake_status(), 101);
  EXPECT_EQ(handoffs_, 1);
  EXPECT_TRUE(allowed_seen_);

  ASSERT_TRUE(ws.SendText(R"({"event":"ping"})"));
  // A one-MiB binary frame is sent right after a text frame, while the server keeps answering
  // HTTP.
  ASSERT_TRUE(ws.SendBinary(std::string(1 << 20, '\x01')));
  // The server keeps serving HTTP meanwhile.
  EXPECT_EQ(HttpClient(port_).Get("/api/health").status, 200);
  // The endpoint is still reading: it answers the close handshake.
  EXPECT_TRUE(ws.Close()) << ws.error();
}

TEST_F(WebSocketGateTest, WrongPathUpgradeIsNotFound) {
  WsClient ws(port_);
  // The gate lets the full upgrade through, but no route matches, so the handshake ends in 404 and
  // nothing is handed off.
  EXPECT_FALSE(ws.Connect("/ws/extra"));  // passes the gate, matches no route
  EXPECT_EQ(ws.handshake_status(), 404);
  EXPECT_EQ(handoffs_, 0);
}

}  // namespace
}  // namespace tolvane::http
