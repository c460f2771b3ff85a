// The web layer over real sockets: a Server on 127.0.0.1 with a route table
// shaped like the application's (recovery, CORS, public routes, a guard on
// /api, guarded routes, static files last).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "http/middleware.h"
#include "http/server.h"
#include "support/http_client.h"

namespace tolvane::http {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::ParseResponses;
using testsupport::RawConnection;
using testsupport::RawExchange;

// Request bodies may be at most this many bytes: RefusedRequestsCloseOnlyTheirConnection expects
// 413 for a declared length of 4097 and 200 for a body of exactly 4096.
constexpr std::size_t kBodyLimit = 4096;

// Each test gets its own server on a free loopback port and a fresh temporary directory. The
// server's route table is built by Register. The mutex, condition variable, inside_ and release_
// let the test thread see when /api/block handlers are parked and let it free them.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array. Each test
    // therefore gets a separate directory.
    char tmpl[] = "/tmp/tolvane-landing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "site" / "css");
    std::ofstream(base_ / "site" / "index.html") << "<h1>landing</h1>";
    std::ofstream(base_ / "site" / "css" / "site.css") << "body{}";
    // The secret file sits beside site/, not inside the served root, so the traversal cases in
    // StaticFilesAndTraversal can check that it is never returned.
    std::ofstream(base_ / "secret.txt") << "secret";

    ServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; Listen returns the port actually bound, which every
    // client in these tests uses.
    options.port = 0;
    options.io_threads = 2;
    // Eight workers is more than the four handlers SlowHandlersDoNotHoldOthers parks in
    // /api/block, so pooled routes still find a free worker during that test.
    options.worker_threads = 8;
    options.body_limit = kBodyLimit;
    server_ = std::make_unique<Server>(options);
    Register(server_->router());
    // Listen binds and reports the port before Start begins serving. ListenFailureNamesTheAddress
    // calls Listen alone on a second Server to see the bind error.
    port_ = server_->Listen();
    server_->Start();
  }

  // release_ is set and waiters are woken before the server is destroyed. A handler still waiting
  // in /api/block then answers at once instead of sitting out its ten-second wait during shutdown.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    server_.reset();
    fs::remove_all(base_);
  }

  // Order matters here. Recover and Cors come first so they wrap every answer. The public routes
  // are added before api.Use, so the guard runs only for /api routes added after it and for /api
  // paths that match no route. Static files come last, so any route wins over a file of the same
  // path.
  void Register(Router& router) {
    router.Use(Recover());
    router.Use(Cors());
    RouteGroup api = router.Group("/api");
    // inline_ok marks the health route as one that may be answered without the worker pool;
    // SlowHandlersDoNotHoldOthers checks it still answers while pool workers are blocked.
    api.Get("/health", [](Context& c) { c.JSON(200, {{"ok", true}}); }, {.inline_ok = true});
    api.Get("/public/:name", [](Context& c) { c.Text(200, "hello " + c.param("name")); });
    // A plain exception: Recover turns it into a 500 whose body is the exception's message.
    api.Get("/panic", [](Context&) -> void { throw std::runtime_error("kaput"); });
    // http::Error carries its own status, so Recover answers 418 with this text instead of 500.
    api.Get("/teapot", [](Context&) -> void { throw http::Error(418, "I'm a teapot"); });
    // echo_calls_ lets RefusedRequestsCloseOnlyTheirConnection prove that no refused request, even
    // one whose whole body was sent, reached this handler.
    api.Post("/echo", [this](Context& c) {
      ++echo_calls_;
      c.JSON(200, {{"body", c.body()}, {"type", c.content_type()}});
    });
    // A lone 0xE9 byte is not valid UTF-8; FailuresBecomePlainTextAnswers expects the JSON answer
    // to carry a replacement sequence instead of failing.
    api.Get("/bad-utf8", [](Context& c) { c.JSON(200, {{"name", std::string("caf\xE9")}}); });
    // Each call raises inside_ and wakes WaitInside, then waits up to ten seconds for release_. It
    // answers "timed out" if nobody releases it, which the test would report as a wrong body.
    api.Get("/block", [this](Context& c) {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      bool released = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return release_; });
      c.Text(200, released ? "released" : "timed out");
    });
    // Each pass through the guard is counted. Any Authorization value other than exactly "Bearer
    // good" ends the chain with 401, because returning without Next skips the route. A passing
    // request gets staffId 7 as a local for /api/private to read.
    api.Use([this](Context& c) {
      ++guard_calls_;
      if (c.header("Authorization") != "Bearer good") return c.Error(401, "Unauthorized");
      c.SetLocal("staffId", std::uint64_t{7});
      c.Next();
    });
    // The dereference relies on the guard having stored staffId; this route is registered after
    // the guard, so every request reaching it has passed there.
    api.Get("/private", [](Context& c) { c.JSON(200, {{"staffId", *c.GetLocal<std::uint64_t>("staffId")}}); });
    router.Static("/", (base_ / "site").string());
  }

  // Waits (bounded) until n handlers are inside /api/block at once.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }

  // Same release step as TearDown, so parked handlers answer while the test still holds its
  // clients.
  void Release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

  fs::path base_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  // These counters are atomic because handlers bump them on server threads while the test thread
  // reads them.
  std::atomic<int> echo_calls_{0};
  std::atomic<int> guard_calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // inside_ and release_ are plain values guarded by mu_, which both the handlers and the test
  // thread lock.
  int inside_ = 0;
  bool release_ = false;
};

// This is the only header value the guard accepts.
const testsupport::HeaderList kToken = {{"Authorization", "Bearer good"}};

TEST_F(HttpServerTest, GuardMountedAfterPublicRoutes) {
  HttpClient client(port_);
  // A public route never meets the guard, whatever it carries.
  HttpResponse pub = client.Get("/api/public/An%20Ni", {{"Authorization", "Bearer bad"}});
  // "Bearer bad" would fail the guard, yet the public route answers 200 because it was matched
  // before the guard. The %20 in the path parameter arrives decoded as a space.
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, "hello An Ni");
  // Path matching here ignores letter case and a trailing slash: /API/Health/ still reaches the
  // public health route.
  EXPECT_EQ(client.Get("/API/Health/").json(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(guard_calls_, 0);

  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
    const char* body;
  };
  // A POST to the GET-only public path matches no public route, so it falls to the guard.
  // Unmatched /api paths meet the guard too: 401 without a token, 404 once past it. Outside /api
  // nothing is guarded.
  const Case cases[] = {
      {"POST", "/api/public/x", false, 401, R"({"error":"Unauthorized"})"},  // public path, other method
      {"GET", "/api/private", false, 401, R"({"error":"Unauthorized"})"},
      {"GET", "/api/nothing", false, 401, R"({"error":"Unauthorized"})"},
      {"GET", "/api/private", true, 200, R"({"staffId":7})"},
      {"GET", "/API/PRIVATE/", true, 200, R"({"staffId":7})"},
      {"GET", "/api/nothing?x=1", true, 404, "Cannot GET /api/nothing"},  // past the guard, then not found
      {"DELETE", "/nowhere", false, 404, "Cannot DELETE /nowhere"},       // outside /api: no guard
  };
  for (const Case& c : cases) {
    HttpResponse r = client.Request(c.method, c.target, "", c.token ? kToken : testsupport::HeaderList{});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Six of the seven cases lie under /api and each passes the guard once. DELETE /nowhere and the
  // two public GETs before the loop add nothing, so the count is 6.
  EXPECT_EQ(guard_calls_, 6);
}

TEST_F(HttpServerTest, CorsPreflightAndSimpleRequests) {
  HttpClient client(port_);
  // A preflight to a guarded path is answered 204 by Cors with no token, before the guard is ever
  // called.
  HttpResponse pre = client.Request("OPTIONS", "/api/private",  "",
                                    {{"Origin", "http://panel.local"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, PATCH, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "Origin, Content-Type, Accept, Authorization");
  // Both headers are expected to be absent, which reads as an empty string here.
  EXPECT_EQ(pre.header("access-control-max-age"), "");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "");
  EXPECT_EQ(guard_calls_, 0);  // answered before the guard

  HttpResponse simple = client.Get("/api/health", {{"Origin", "http://panel.local"}});
  EXPECT_EQ(simple.header("access-control-allow-origin"), "*");
  EXPECT_EQ(simple.header("access-control-expose-headers"), "Content-Disposition, Content-Length");
  // Vary: Origin is sent even though the allowed origin is the wildcard.
  EXPECT_EQ(simple.header("vary"), "Origin");
  EXPECT_EQ(simple.header("content-type"), "application/json");
  EXPECT_EQ(simple.body, R"({"ok":true})");
}

TEST_F(HttpServerTest, FailuresBecomePlainTextAnswers) {
  HttpClient client(port_);
  HttpResponse panic = client.Get("/api/panic");
  EXPECT_EQ(panic.status, 500);
  EXPECT_EQ(panic.body, "kaput");
  EXPECT_EQ(panic.header("content-type"), "text/plain; charset=utf-8");
  // The CORS header was added before the handler threw, and the 500 answer keeps it.
  EXPECT_EQ(panic.header("access-control-allow-origin"), "*");  // set before the failure, kept

  HttpResponse teapot = client.Get("/api/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "I'm a teapot");

  // The same connection keeps serving.
  EXPECT_EQ(client.Get("/api/health").status, 200);
  // One connection in total shows that neither the 500 nor the 418 closed the keep-alive
  // connection.
  EXPECT_EQ(client.connections(), 1);

  HttpResponse utf8 = client.Get("/api/bad-utf8");
  EXPECT_EQ(utf8.status, 200);
  EXPECT_EQ(utf8.body, "{\"name\":\"caf\xEF\xBF\xBD\"}");
}

TEST_F(HttpServerTest, RefusedRequestsCloseOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // About 40 KiB of a single header field, large enough for a 431.
  const std::string big_header = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n";
  // Each case must get exactly one answer, carry Connection: close, and see the server close the
  // socket. The chunked case never declares a length: three 0x800-byte (2048) chunks total 6144
  // bytes, past the 4096 limit, so the limit is counted as chunk data arrives.
  const Case cases[] = {
      // Declared too large: answered before a single body byte is sent.
      {"content-length", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n", 413},
      {"chunked", "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                      std::string(2048, 'x') + "\r\n800\r\n" + std::string(2048, 'y') + "\r\n800\r\n" +
                      std::string(2048, 'z') + "\r\n0\r\n\r\n",
       413},
      {"header", big_header, 431},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},
      {"bad length", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n", 400},
  };
  // The bystander connection is opened before the bad requests and used again after them, to show
  // they closed only their own sockets.
  HttpClient bystander(port_);
  ASSERT_EQ(bystander.Get("/api/health").status, 200);
  for (const Case& c : cases) {
    // Every case uses a fresh raw connection; ReadToEnd collects everything the server sends until
    // it closes.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(c.bytes);
    std::vector<HttpResponse> answers = ParseResponses(conn.ReadToEnd());
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.status) << c.name;
    EXPECT_EQ(answers[0].header("connection"), "close") << c.name;
    EXPECT_TRUE(conn.peer_closed()) << c.name;
  }
  // Zero echo calls means every refused request was stopped before routing.
  EXPECT_EQ(echo_calls_, 0);
  // Other connections were never disturbed.
  EXPECT_EQ(bystander.Get("/api/health").status, 200);
  EXPECT_EQ(bystander.connections(), 1);

  // A body exactly at the limit is fine.
  HttpResponse at_limit = bystander.Request("POST", "/api/echo", std::string(kBodyLimit, 'k'));
  // A body of exactly kBodyLimit bytes is accepted, so the limit is inclusive.
  EXPECT_EQ(at_limit.status, 200);
}

TEST_F(HttpServerTest, KeepAliveCloseAndPipelining) {
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/api/health").status, 200);
  // PostJSON sends the serialized object, and echo returns the body as a string, so it is compared
  // with the JSON text.
  EXPECT_EQ(client.PostJSON("/api/echo", {{"a", 1}}).json()["body"], R"({"a":1})");
  EXPECT_EQ(client.connections(), 1);
  // Connection: close is echoed back and the server drops the socket. The next Get has to
  // reconnect, which makes the connection count 2.
  HttpResponse closing = client.Get("/api/health", {{"Connection", "close"}});
  EXPECT_EQ(closing.header("connection"), "close");
  EXPECT_EQ(client.Get("/api/health").status, 200);
  EXPECT_EQ(client.connections(), 2);

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  RawConnection old(port_);
  // HTTP/1.0 with no Host and no keep-alive: one answer, then the server closes.
  old.Send("GET /api/health HTTP/1.0\r\n\r\n");
  std::vector<HttpResponse> one = ParseResponses(old.ReadToEnd());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].body, R"({"ok":true})");
  EXPECT_TRUE(old.peer_closed());

  // Pipelined requests are answered in order on one connection.
  std::string raw = RawExchange(port_,
                                "GET /api/public/one HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /api/public/three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The three requests went out in one write. Content-Length 3 marks where the POST body "abc"
  // ends and the third request starts, and the last request's Connection: close ends the exchange.
  std::vector<HttpResponse> three = ParseResponses(raw);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].body, "hello one");
  EXPECT_EQ(three[1].json()["body"], "abc");
  EXPECT_EQ(three[2].body, "hello three");
}

TEST_F(HttpServerTest, ExpectContinue) {
  RawConnection conn(port_);
  conn.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
            "Content-Length: 5\r\n\r\n");
  // The interim 100 Continue must arrive before any body byte is sent; reading stops at its blank
  // line.
  std::string interim = conn.ReadUntil("\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("hello");
  // ReadUntil("}") stops at the end of echo's JSON answer; the echo answer is expected second
  // among the parsed responses.
  std::vector<HttpResponse> answers = ParseResponses(conn.ReadUntil("}"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].json()["body"], "hello");

  // Too large: refused at once, no 100 Continue.
  RawConnection big(port_);
  // A declared length of 100000 is over the limit, so the server answers 413 without sending 100
  // Continue and never waits for the body.
  big.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
  std::vector<HttpResponse> refused = ParseResponses(big.ReadToEnd());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 413);
}

TEST_F(HttpServerTest, HeadAnswersWithoutBody) {
  std::string raw = RawExchange(port_, "HEAD /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_GE(raw.size(), 4u);
  // The raw bytes end at the blank line after the headers, so no body bytes follow for HEAD.
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");  // nothing after the header section
  std::vector<HttpResponse> answers = ParseResponses(raw, true);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  // 11 is the byte length of {"ok":true}, the body a GET would have carried.
  EXPECT_EQ(answers[0].header("content-length"), "11");
  EXPECT_EQ(answers[0].header("content-type"), "application/json");

  HttpClient client(port_);
  // A HEAD to a missing path still gets the 404 status, but with an empty body.
  HttpResponse head404 = client.Request("HEAD", "/missing");
  EXPECT_EQ(head404.status, 404);
  EXPECT_EQ(head404.body, "");
}

TEST_F(HttpServerTest, StaticFilesAndTraversal) {
  HttpClient client(port_);
  HttpResponse index = client.Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>landing</h1>");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(client.Get("/css/site.css").body, "body{}");

  // Four spellings of climbing above the served root: literal dots, percent-encoded dots, encoded
  // slashes and encoded dots per segment. They are sent raw so the client cannot normalize them,
  // and each must end in 404, never the secret file.
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/css/..%2f..%2fsecret.txt", "/css/%2e%2e/%2e%2e/secret.txt"}) {
    std::string raw = RawExchange(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::vector<HttpResponse> answers = ParseResponses(raw);
    ASSERT_EQ(answers.size(), 1u) << target;
    EXPECT_EQ(answers[0].status, 404) << target;
    EXPECT_NE(answers[0].body, "secret") << target;
  }
  HttpResponse missing = client.Get("/missing.html");
  EXPECT_EQ(missing.status, 404);
  // A missing file falls through to the same "Cannot GET" text that unmatched routes produce.
  EXPECT_EQ(missing.body, "Cannot GET /missing.html");
}

TEST_F(HttpServerTest, SlowHandlersDoNotHoldOthers) {
  constexpr int kSlow = 4;
  std::vector<std::thread> clients;
  std::vector<HttpResponse> results(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    // Each thread uses its own client with a 20-second timeout, longer than the handler's
    // ten-second wait, so a slow release shows up as a wrong body rather than a client timeout.
    clients.emplace_back([this, i, &results] { results[i] = HttpClient(port_, std::chrono::seconds(20)).Get("/api/block"); });
  }
  // All slow handlers run at the same time on the pool...
  ASSERT_TRUE(WaitInside(kSlow));
  // ...while inline and pooled requests still get answers.
  HttpClient fast(port_);
  // Four handlers are parked at once by now. /api/health is inline-capable, while /api/public has
  // no inline_ok, so its answer shows a pool worker was still free.
  EXPECT_EQ(fast.Get("/api/health").status, 200);
  EXPECT_EQ(fast.Get("/api/public/x").body, "hello x");
  // Release before joining; otherwise each client would wait out the handler's ten-second timeout.
  Release();
  for (auto& t : clients) t.join();
  for (const HttpResponse& r : results) EXPECT_EQ(r.body, "released");
}

TEST_F(HttpServerTest, ListenFailureNamesTheAddress) {
  ServerOptions options;
  options.address = "127.0.0.1";
  // port_ is already bound by the fixture's server, so this bind must fail.
  options.port = port_;
  Server second(options);
  try {
    second.Listen();
    FAIL() << "listening twice on one port succeeded";
  } catch (const std::system_error& e) {
    std::string what = e.what();
    // The error text names the protocol family, address, port and the failing bind step; the code
    // must be address_in_use.
    EXPECT_NE(what.find("listen tcp4 127.0.0.1:" + std::to_string(port_) + ": bind: "), std::string::npos) << what;
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
}

}  // namespace
}  // namespace tolvane::http
