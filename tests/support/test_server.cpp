/*
 * Runs the real application in-process on a port the OS picks, with a client bound to that port.
 * The default constructor lends it the binary's shared test database. Destruction drops the client
 * before stopping the application.
 */
#include "support/test_server.h"

#include "db/db.h"
#include "support/test_db.h"

namespace tolvane::testsupport {

app::Options TestServer::DefaultOptions() {
  app::Options o;
  o.address = "127.0.0.1";
  o.landing_dir = std::string(TOLVANE_SOURCE_DIR) + "/landing_page";
  return o;
}

TestServer::TestServer(app::Options options)
    : TestServer(std::shared_ptr<db::DB>(&TestDb(), [](db::DB*) {}), std::move(options)) {}

TestServer::TestServer(std::shared_ptr<db::DB> db, app::Options options) {
  app::Settings s;
  s.port = "0";
  s.io_threads = 2;
  s.worker_threads = 8;
  s.db_pool_size = 8;
  app_ = std::make_unique<app::Application>(s, std::move(db), std::move(options));
  port_ = app_->Listen();
  app_->Start();
  client_ = std::make_unique<HttpClient>(port_);
}

TestServer::~TestServer() {
  client_.reset();
  app_->Stop();
}

}  // namespace tolvane::testsupport
