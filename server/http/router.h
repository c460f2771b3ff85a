// The routing stack.
//
// Middleware, routes and static directories form one stack in registration
// order. A request walks the stack from the start; the first entry that
// matches runs. A middleware (or a handler) passes the request on with
// ctx.Next(); a route handler that does not call Next() ends the walk. When
// the walk runs off the end, the answer is 404 "Cannot <METHOD> <path>".
//
// Matching:
//  - Use(handler): every request.
//  - Use(prefix, handler): the prefix itself and every path below it at a
//    segment boundary ("/api" matches "/api", "/api/x", not "/apix").
//  - routes: the method (HEAD also matches GET routes) and the whole path;
//    ":name" segments capture one non-empty segment.
//  - Static(prefix, dir): GET and HEAD below the prefix.
//  Letter case and one trailing slash are ignored everywhere.
//
// Registration happens before the server starts; afterwards the router is
// only read, from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace tolvane::http {

using Handler = std::function<void(Context&)>;

struct RouteOptions {
  // The handler is cheap and never blocks (no database, no files, no
  // outgoing calls): the server may run it on the I/O thread instead of
  // handing it to the worker pool. An inline route must not pass the request
  // on (Next()) to entries that are not inline themselves.
  bool inline_ok = false;
  // Optional: true when, for this request, the entry answers without calling
  // Next() (a CORS preflight, a refused upgrade). Lets the server keep such a
  // request on the I/O thread although later entries would need the pool.
  std::function<bool(const Context&)> ends_walk;
};

// A middleware together with its dispatch hints; the factories of
// middleware.h return these, so Use(Cors()) carries the right options.
struct Middleware {
  Handler handler;
  RouteOptions options;
  void operator()(Context& ctx) const { handler(ctx); }
};

namespace detail {

struct Segment {
  std::string text;  // lower-cased literal, or the parameter name
  bool param = false;
};

enum class EntryKind { kMiddleware, kRoute, kStatic };

struct Entry {
  EntryKind kind = EntryKind::kMiddleware;
  Method method = Method::GET;    // routes only
  std::vector<Segment> segments;  // the route path or the mount prefix
  Handler handler;
  RouteOptions options;
  std::string pattern;  // as registered, for diagnostics

  bool Matches(const Context& ctx) const noexcept;
};

// Splits a path into segments after dropping one trailing slash:
// "/a/b/" -> {"a", "b"}, "/" -> {}.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace detail

class Router;

// Registration below a common prefix: Group("/api").Get("/health", h)
// registers GET /api/health. A group is a view on its router; entries still
// join the router's single stack in registration order.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix);

  // Middleware mounted on the group's prefix (or on prefix + sub).
  void Use(Handler handler, RouteOptions options = {});
  void Use(Middleware middleware);
  void Use(std::string_view sub, Handler handler, RouteOptions options = {});
  void Use(std::string_view sub, Middleware middleware);

  void Add(Method method, std::string_view path, Handler handler, RouteOptions options = {});
  void Get(std::string_view path, Handler handler, RouteOptions options = {});
  void Post(std::string_view path, Handler handler, RouteOptions options = {});
  void Put(std::string_view path, Handler handler, RouteOptions options = {});
  void Patch(std::string_view path, Handler handler, RouteOptions options = {});
  void Delete(std::string_view path, Handler handler, RouteOptions options = {});
  void Static(std::string_view sub, std::string root_dir);
  RouteGroup Group(std::string_view sub);

  const std::string& prefix() const noexcept { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  // Application-wide middleware.
  void Use(Handler handler, RouteOptions options = {});
  void Use(Middleware middleware);
  // Middleware mounted on a prefix.
  void Use(std::string_view prefix, Handler handler, RouteOptions options = {});
  void Use(std::string_view prefix, Middleware middleware);

  // A route. Method::OTHER cannot be routed.
  void Add(Method method, std::string_view path, Handler handler, RouteOptions options = {});
  void Get(std::string_view path, Handler handler, RouteOptions options = {});
  void Post(std::string_view path, Handler handler, RouteOptions options = {});
  void Put(std::string_view path, Handler handler, RouteOptions options = {});
  void Patch(std::string_view path, Handler handler, RouteOptions options = {});
  void Delete(std::string_view path, Handler handler, RouteOptions options = {});

  // Files under root_dir for GET and HEAD below prefix (see static_files.h).
  // A path naming no file passes the request on.
  void Static(std::string_view prefix, std::string root_dir);

  RouteGroup Group(std::string prefix);

  // Walks the stack for ctx from the start. Exceptions that escape every
  // layer are answered here as the error handler would: http::Error with its
  // status and message, anything else 500, both in plain text. Never throws.
  void Dispatch(Context& ctx) const noexcept;

  // True when every entry that the walk would reach is inline_ok. The walk is
  // assumed to end at the first matching route or at an entry whose
  // ends_walk says so.
  bool CanDispatchInline(const Context& ctx) const;

  const std::vector<detail::Entry>& entries() const noexcept { return entries_; }

 private:
  void AddEntry(detail::Entry entry);

  std::vector<detail::Entry> entries_;
};

// Joins a group prefix and a path: ("/api", "/x") -> "/api/x", ("/api", "") -> "/api".
std::string JoinPath(std::string_view prefix, std::string_view path);

}  // namespace tolvane::http
