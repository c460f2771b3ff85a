/*
 * Builds and runs the server process. Main works through the start-up stages in order: .env,
 * settings, database, migration, Application, Listen, Run. An exception at any stage becomes a log
 * line and exit status 1. The Application constructor creates the HTTP server with its WebSocket
 * endpoint and route table, plus a periodic task that processes scheduled exam sends. Run or Start
 * launches the task and the server, and Stop halts them in that order.
 */
#include "app/application.h"

#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>

#include "app/periodic.h"
#include "db/db.h"
#include "db/migrate.h"
#include "handlers/exam_send.h"
#include "http/router.h"
#include "http/server.h"
#include "websocket/handler.h"
#include "util/env.h"
#include "util/log.h"

namespace tolvane::app {
namespace {

// Accepts only a string made wholly of decimal digits with a value of at most 65535: "8080" gives
// 8080 and "0" gives 0, while "", "80a", "+80" and "70000" throw std::system_error with
// invalid_argument.
std::uint16_t ParsePort(const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "listen tcp4 :" + port + ": invalid port");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Application::Application(Settings settings, std::shared_ptr<db::DB> db, Options options)
    : settings_(std::move(settings)), options_(std::move(options)), db_(std::move(db)) {
  qldt_.baseURL = settings_.qldt_base_url;
  qldt_.origin = settings_.qldt_origin;
  mail_ = mail::LoadConfigFromEnv();

  http::ServerOptions so;
  so.address = options_.address;
  so.port = ParsePort(settings_.port);
  so.io_threads = settings_.io_threads;
  so.worker_threads = settings_.worker_threads;
  server_ = std::make_unique<http::Server>(so);
  server_->SetWebSocketEndpoint(websocket::WebSocketHandler(*db_));
  // RegisterRoutes reads server_->router(), so the server has to be created first.
  RegisterRoutes();

  scheduled_sends_ = std::make_unique<PeriodicTask>("scheduled exam send", options_.scheduled_send_interval,
                                                    [db = db_] { handlers::ProcessScheduledExamSends(*db); });
}

Application::~Application() { Stop(); }

http::Router& Application::router() { return server_->router(); }

std::uint16_t Application::Listen() { return server_->Listen(); }

void Application::Run() {
  scheduled_sends_->Start();
  server_->Run();
}

void Application::Start() {
  scheduled_sends_->Start();
  server_->Start();
}

void Application::Stop() {
  if (scheduled_sends_) scheduled_sends_->Stop();
  if (server_) server_->Stop();
}

int Main() {
  if (!env::LoadDotEnv(".env"))
    log::Line("Note: .env file not found or couldn't be loaded, using system environments.");

  Settings settings = ReadSettings();
  if (settings.qldt_token.empty())
    log::Line(
        "WARNING: QLDT_TOKEN is empty! Sync features will fail until QLDT_TOKEN is configured in environment.");

  std::shared_ptr<db::DB> database;
  try {
    database = db::ConnectDB(settings.db_host, settings.db_port, settings.db_user, settings.db_password,
                             settings.db_name, settings.db_pool_size);
  } catch (const std::exception& e) {
    log::Printf("Database connection failed: %s", e.what());
    return 1;
  }
  try {
    db::AutoMigrate(*database);
  } catch (const std::exception& e) {
    log::Printf("Database migration failed: %s", e.what());
    return 1;
  }

  std::unique_ptr<Application> app;
  try {
    app = std::make_unique<Application>(settings, database);
    log::Printf("Server starting on port %s...", settings.port.c_str());
    // A bind failure thrown by Listen lands in this catch, so Run is reached only with a bound
    // socket.
    app->Listen();
  } catch (const std::exception& e) {
    log::Printf("Failed to start web server: %s", e.what());
    return 1;
  }
  try {
    // Blocks until the server stops; a normal return gives exit status 0.
    app->Run();
  } catch (const std::exception& e) {
    log::Printf("Failed to start web server: %s", e.what());
    return 1;
  }
  return 0;
}

}  // namespace tolvane::app
