/*
 * Implements the generic middleware factories. Each builds a Middleware whose handler runs around
 * ctx.Next() and whose options set inline_ok, so the router may run it on the I/O thread. Recover
 * catches what later entries throw and answers through AnswerErrorText. Cors and UpgradeGate also
 * set an ends_walk predicate that tells the router when they answer without calling Next. AddVary
 * merges tokens into one Vary field, so several middleware can each add theirs.
 */
#include "http/middleware.h"

#include "http/url.h"
#include "util/log.h"

namespace tolvane::http {

void AnswerErrorText(Context& ctx, int status, std::string_view message) {
  // Cleared so the error goes out as an ordinary answer and does not complete a WebSocket
  // hand-off.
  ctx.mutable_response().websocket_upgrade = false;
  ctx.Text(status, std::string(message));
}

void AddVary(Context& ctx, std::string_view token) {
  std::string vary = ctx.response_header("Vary");
  // Checked by token, so adding "Origin" twice lists it once; a Vary of "Accept" plus "Origin"
  // becomes "Accept, Origin".
  if (HasToken(vary, token)) return;
  if (!vary.empty()) vary += ", ";
  vary += token;
  ctx.SetHeader("Vary", std::move(vary));
}

Middleware Recover() {
  Middleware m;
  m.handler = [](Context& ctx) {
    try {
      ctx.Next();
    } catch (const http::Error& e) {
      AnswerErrorText(ctx, e.status(), e.what());
    } catch (const std::exception& e) {
      // The message goes to the client anyway; the log gets the route only,
      // never the query (it may carry codes or tokens).
      log::Printf("Recovered from panic in %s %s: %s", ctx.method_name().c_str(), ctx.path().c_str(), e.what());
      AnswerErrorText(ctx, 500, e.what());
    } catch (...) {
      log::Printf("Recovered from panic in %s %s", ctx.method_name().c_str(), ctx.path().c_str());
      AnswerErrorText(ctx, 500, "Internal Server Error");
    }
  };
  m.options.inline_ok = true;
  return m;
}

Middleware Cors(CorsOptions options) {
  Middleware m;
  m.handler = [o = std::move(options)](Context& ctx) {
    // Views into the options or the request, both alive for the whole call.
    std::string_view allow_origin;
    const std::string& origin = ctx.header("Origin");
    std::string_view list = o.allow_origins;
    while (true) {
      std::size_t comma = list.find(',');
      std::string_view item = TrimSpace(list.substr(0, comma));
      if (item == "*") {
        allow_origin = item;
        break;
      }
      if (!origin.empty() && EqualsIgnoreCase(item, origin)) {
        allow_origin = origin;
        break;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }

    // Headers are set before Next, so an error answer from a later layer still carries them, since
    // error answers keep header fields already set.
    if (ctx.method() != Method::OPTIONS) {
      AddVary(ctx, "Origin");
      if (!allow_origin.empty()) ctx.SetHeader("Access-Control-Allow-Origin", std::string(allow_origin));
      if (o.allow_credentials) ctx.SetHeader("Access-Control-Allow-Credentials", "true");
      if (!o.expose_headers.empty()) ctx.SetHeader("Access-Control-Expose-Headers", o.expose_headers);
      return ctx.Next();
    }

    // Preflight.
    AddVary(ctx, "Origin");
    AddVary(ctx, "Access-Control-Request-Method");
    AddVary(ctx, "Access-Control-Request-Headers");
    if (!allow_origin.empty()) ctx.SetHeader("Access-Control-Allow-Origin", std::string(allow_origin));
    ctx.SetHeader("Access-Control-Allow-Methods", o.allow_methods);
    if (o.allow_credentials) ctx.SetHeader("Access-Control-Allow-Credentials", "true");
    if (!o.allow_headers.empty()) {
      ctx.SetHeader("Access-Control-Allow-Headers", o.allow_headers);
    } else if (const std::string& h = ctx.header("Access-Control-Request-Headers"); !h.empty()) {
      ctx.SetHeader("Access-Control-Allow-Headers", h);
    }
    if (o.max_age > 0) ctx.SetHeader("Access-Control-Max-Age", std::to_string(o.max_age));
    // There is no Next call, so the preflight ends here, in line with ends_walk returning true for
    // OPTIONS.
    ctx.Status(204);
    ctx.mutable_response().body.clear();
  };
  m.options.inline_ok = true;
  // Lets the router's inline check stop at this entry for OPTIONS requests.
  m.options.ends_walk = [](const Context& ctx) { return ctx.method() == Method::OPTIONS; };
  return m;
}

bool IsWebSocketUpgrade(const Context& ctx) {
  return HasToken(ctx.header("Connection"), "upgrade") && HasToken(ctx.header("Upgrade"), "websocket");
}

Middleware UpgradeGate() {
  Middleware m;
  m.handler = [](Context& ctx) {
    // Throws instead of answering, so the 426 is written by Recover or the router's catch through
    // AnswerErrorText.
    if (!IsWebSocketUpgrade(ctx)) throw http::Error(426, "Upgrade Required");
    ctx.SetLocal("allowed", true);
    ctx.Next();
  };
  m.options.inline_ok = true;
  // Non-upgrade requests end here, so later entries never run for them.
  m.options.ends_walk = [](const Context& ctx) { return !IsWebSocketUpgrade(ctx); };
  return m;
}

}  // namespace tolvane::http
