// The server application: the objects the handlers share, the HTTP server
// with its route table, and the background tasks. Main() runs the whole
// start-up; tests build an Application directly on a loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/settings.h"
#include "mail/mail.h"
#include "qldt/client.h"

namespace tolvane::db {
class DB;
}
namespace tolvane::http {
class Server;
class Router;
}  // namespace tolvane::http

namespace tolvane::app {

struct Options {
  std::string address = "0.0.0.0";            // IPv4, all interfaces
  std::string landing_dir = "../landing_page";  // served at "/"
  std::chrono::milliseconds scheduled_send_interval{30000};
};

class PeriodicTask;

class Application {
 public:
  Application(Settings settings, std::shared_ptr<db::DB> db, Options options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Binds the listening socket on settings.port ("0" picks a free port) and
  // returns the bound port; throws std::system_error when that fails.
  std::uint16_t Listen();
  // Serves until Stop(); Run() blocks, Start() returns at once.
  void Run();
  void Start();
  void Stop();

  db::DB& db() { return *db_; }
  const Settings& settings() const { return settings_; }
  const qldt::Client& qldt() const { return qldt_; }
  http::Router& router();

 private:
  void RegisterRoutes();

  Settings settings_;
  Options options_;
  std::shared_ptr<db::DB> db_;
  qldt::Client qldt_;
  mail::Config mail_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<PeriodicTask> scheduled_sends_;
};

// The process entry: .env, settings, database, migration, application,
// listen. Returns the exit status (1 after a fatal start-up failure).
int Main();

}  // namespace tolvane::app
