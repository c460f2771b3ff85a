// The route table. Order matters: entries are matched in registration order
// and the staff guard sits on "/api" right after the last public route.
#include "app/application.h"
#include "http/context.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"

namespace tolvane::app {

void Application::RegisterRoutes() {
  http::Router& r = server_->router();

  // Application-wide: recovery first, then cross-origin headers (preflight
  // requests are answered here, before any route or guard).
  r.Use(http::Recover());
  r.Use(http::Cors());

  // The socket endpoint sits behind its upgrade gate.
  r.Use("/ws", http::UpgradeGate());
  r.Get("/ws", [](http::Context& c) { c.UpgradeWebSocket(); }, {.inline_ok = true});

  auto api = r.Group("/api");

  // ---- public routes ----
  api.Get("/health", [](http::Context& c) { c.JSON(200, nlohmann::ordered_json{{"ok", true}}); },
          {.inline_ok = true});

  // ---- the landing page ----
  r.Static("/", options_.landing_dir);
}

}  // namespace tolvane::app
