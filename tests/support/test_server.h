// The real application in-process on a loopback port, for integration tests:
//
//   class ThingTest : public tolvane::testsupport::DbTest {};
//   TEST_F(ThingTest, X) {
//     testsupport::TestServer server;               // on the test database
//     auto r = server.client().Get("/api/health");
//   }
#pragma once

#include <memory>

#include "app/application.h"
#include "support/http_client.h"

namespace tolvane::testsupport {

class TestServer {
 public:
  // On the migrated test database of this binary.
  explicit TestServer(app::Options options = DefaultOptions());
  // On a database handle of the test's choosing (for example one that points
  // at a port where nothing listens).
  TestServer(std::shared_ptr<db::DB> db, app::Options options = DefaultOptions());
  ~TestServer();

  static app::Options DefaultOptions();

  std::uint16_t port() const { return port_; }
  app::Application& app() { return *app_; }
  // A keep-alive client of this server.
  HttpClient& client() { return *client_; }

 private:
  std::unique_ptr<app::Application> app_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace tolvane::testsupport
