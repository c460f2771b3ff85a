// The application's fixed surface: health, the socket gate, cross-origin
// preflight, the landing page and the not-found answer.
#include <gtest/gtest.h>

#include "db/db.h"
#include "support/test_db.h"
#include "support/test_server.h"

namespace tolvane {
namespace {

using testsupport::TestServer;

// A database handle whose server does not exist: nothing may touch it.
std::shared_ptr<db::DB> UnreachableDb() {
  db::Config c;
  c.host = "127.0.0.1";
  c.port = "1";
  c.user = "nobody";
  c.acquire_timeout = std::chrono::milliseconds(200);
  return std::make_shared<db::DB>(c);
}

TEST(AppServer, HealthAnswersWithoutTokenAndWithoutDatabase) {
  // Every test here starts the server on a handle nobody can reach, so a passing route answers
  // without the database.
  TestServer server(UnreachableDb());
  // Runs once with no headers and once with a bearer token that no check could accept. Health must
  // neither require nor reject a token.
  for (auto headers : {testsupport::HeaderList{}, testsupport::HeaderList{{"Authorization", "Bearer nonsense"}}}) {
    auto r = server.client().Get("/api/health", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  // Letter case and a trailing slash do not matter.
  EXPECT_EQ(server.client().Get("/API/Health/").status, 200);
}

TEST(AppServer, PlainRequestToTheSocketPathIsRefusedWith426) {
  TestServer server(UnreachableDb());
  auto r = server.client().Get("/ws");
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.body, "Upgrade Required");

  // A real upgrade on the same path succeeds and stays open after a text frame that is not an
  // envelope. The 426 applies only to plain requests.
  testsupport::WsClient ws(server.port());
  ASSERT_TRUE(ws.Connect("/ws")) << ws.error();
  EXPECT_TRUE(ws.SendText("hello"));
  EXPECT_TRUE(ws.is_open());
}

TEST(AppServer, PreflightIsAnsweredBeforeAnyRoute) {
  TestServer server(UnreachableDb());
  // The paths are a known API route, the open health route, an unmatched path and the socket path.
  // All four must get the same 204 and the same CORS headers.
  for (const char* path : {"/api/classes", "/api/health", "/anything/at/all", "/ws"}) {
    auto r = server.client().Request("OPTIONS", path, "",
                                     {{"Origin", "https://panel.example"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "Authorization"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, Authorization");
    // No Max-Age value is expected, so browsers keep their default preflight cache time.
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "");
  }
}

TEST(AppServer, LandingPageAndNotFound) {
  TestServer server(UnreachableDb());
  auto page = server.client().Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("Tolvane"), std::string::npos);
  // /index.html serves the same bytes as /, so the root maps to that page.
  EXPECT_EQ(server.client().Get("/index.html").body, page.body);
  EXPECT_EQ(server.client().Get("/style.css").status, 200);

  // Traversal attempts, plain and percent-encoded, must end in 404. The "int main" check also
  // catches a source file leaking in the body whatever the status.
  for (const char* path : {"/nothing-here.html", "/../server/main.cpp", "/%2e%2e/server/main.cpp",
                           "/..%2fserver%2fmain.cpp"}) {
    auto r = server.client().Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("int main"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace tolvane
