// Our web layer serving only GET /api/health, with the application's
// middleware in front (recovery and CORS), on 127.0.0.1.
//   bench_health_server [io_threads]
// Prints "listening on <port>" and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "http/middleware.h"
#include "http/server.h"

int main(int argc, char** argv) {
  using namespace tolvane;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by every server thread

  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.io_threads = argc > 1 ? std::atoi(argv[1]) : 2;
  http::Server server(options);
  http::Router& r = server.router();
  r.Use(http::Recover());
  r.Use(http::Cors());
  r.Group("/api").Get("/health", [](http::Context& c) { c.JSON(200, {{"ok", true}}); }, {.inline_ok = true});

  std::uint16_t port = server.Listen();
  server.Start();
  std::printf("listening on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
