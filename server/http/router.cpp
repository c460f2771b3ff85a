/*
 * Builds and runs the ordered entry list behind Router. Use, Add and Static compile a path pattern
 * into segments and append an Entry in registration order. RouteGroup only prefixes paths before
 * forwarding to its Router. Dispatch starts the walk at entry 0 and calls ctx.Next, and
 * Entry::Matches decides which entries apply to a request. CanDispatchInline replays that walk
 * without running handlers.
 */
#include "http/router.h"

#include <stdexcept>

#include "http/middleware.h"
#include "http/static_files.h"
#include "http/url.h"
#include "util/log.h"

namespace tolvane::http {
namespace detail {
namespace {

std::vector<Segment> CompilePattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (std::string_view seg : SplitPath(pattern)) {
    // A ":name" segment becomes a parameter, while a lone ":" stays literal. Literal text is
    // lowered, and matching compares it ignoring case anyway.
    if (seg.size() > 1 && seg.front() == ':') {
      out.push_back(Segment{std::string(seg.substr(1)), true});
    } else {
      out.push_back(Segment{ToLower(seg), false});
    }
  }
  return out;
}

bool SegmentsMatch(const std::vector<Segment>& pattern, const std::vector<std::string_view>& path,
                   bool whole) noexcept {
  // Routes need equal segment counts; middleware and static entries need the path to be at least
  // as long. For the pattern /api/:id and the path /api/7/x, the prefix match succeeds and the
  // whole match fails.
  if (whole ? path.size() != pattern.size() : path.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].param) {
      // A parameter takes any non-empty segment; an empty one comes from a double slash such as
      // /api//x.
      if (path[i].empty()) return false;
    } else if (!EqualsIgnoreCase(pattern[i].text, path[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Drops one trailing and one leading slash. "/" and "" give no segments, "/a/b/" gives [a, b],
  // and "/a//b" keeps its inner empty segment: [a, "", b].
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool Entry::Matches(const Context& ctx) const noexcept {
  switch (kind) {
    case EntryKind::kMiddleware:
      return SegmentsMatch(segments, ctx.segments(), false);
    case EntryKind::kStatic:
      // Static entries answer only GET and HEAD, matched by prefix.
      return (ctx.method() == Method::GET || ctx.method() == Method::HEAD) &&
             SegmentsMatch(segments, ctx.segments(), false);
    case EntryKind::kRoute:
      // A GET route also serves HEAD; a route must match the whole path.
      return (ctx.method() == method || (method == Method::GET && ctx.method() == Method::HEAD)) &&
             SegmentsMatch(segments, ctx.segments(), true);
  }
  return false;
}

}  // namespace detail

// Trailing slashes of the prefix are dropped, and one slash is inserted unless the path starts
// with one. ("/api/", "users") gives "/api/users", ("/api", "/x") gives "/api/x", ("", "") gives
// "/" and ("/api", "") gives "/api".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out;
  out.reserve(prefix.size() + path.size() + 1);
  out.append(prefix);
  if (path.empty() ? out.empty() : path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

// ---- Router ----

void Router::AddEntry(detail::Entry entry) { entries_.push_back(std::move(entry)); }

// "/" compiles to no segments, so this entry matches every path.
void Router::Use(Handler handler, RouteOptions options) { Use("/", std::move(handler), std::move(options)); }

void Router::Use(Middleware middleware) { Use("/", std::move(middleware.handler), std::move(middleware.options)); }

void Router::Use(std::string_view prefix, Handler handler, RouteOptions options) {
  detail::Entry e;
  e.kind = detail::EntryKind::kMiddleware;
  e.segments = detail::CompilePattern(prefix);
  e.handler = std::move(handler);
  e.options = std::move(options);
  e.pattern = std::string(prefix);
  AddEntry(std::move(e));
}

void Router::Use(std::string_view prefix, Middleware middleware) {
  Use(prefix, std::move(middleware.handler), std::move(middleware.options));
}

void Router::Add(Method method, std::string_view path, Handler handler, RouteOptions options) {
  // Rejected when routes are registered, before any request arrives.
  if (method == Method::OTHER) throw std::invalid_argument("cannot route method OTHER");
  detail::Entry e;
  e.kind = detail::EntryKind::kRoute;
  e.method = method;
  e.segments = detail::CompilePattern(path);
  e.handler = std::move(handler);
  e.options = std::move(options);
  // A label such as "GET /users/:id"; Matches reads only method and segments.
  e.pattern = std::string(MethodName(method)) + " " + std::string(path);
  AddEntry(std::move(e));
}

void Router::Get(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::GET, path, std::move(handler), std::move(options));
}
void Router::Post(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::POST, path, std::move(handler), std::move(options));
}
void Router::Put(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::PUT, path, std::move(handler), std::move(options));
}
void Router::Patch(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::PATCH, path, std::move(handler), std::move(options));
}
void Router::Delete(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::DELETE_, path, std::move(handler), std::move(options));
}

void Router::Static(std::string_view prefix, std::string root_dir) {
  detail::Entry e;
  e.kind = detail::EntryKind::kStatic;
  e.segments = detail::CompilePattern(prefix);
  e.handler = StaticHandler(std::move(root_dir), e.segments.size());
  e.pattern = std::string(prefix);
  AddEntry(std::move(e));
}

RouteGroup Router::Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }

void Router::Dispatch(Context& ctx) const noexcept {
  // Starts the walk at the first entry.
  ctx.next_entry_ = 0;
  try {
    try {
      // Gives the same answers as Recover for exceptions that no Recover entry caught. The method
      // is noexcept, so the outer try keeps a failure while answering from escaping.
      ctx.Next();
    } catch (const http::Error& e) {
      AnswerErrorText(ctx, e.status(), e.what());
    } catch (const std::exception& e) {
      log::Printf("Unhandled exception in %s %s: %s", ctx.method_name().c_str(), ctx.path().c_str(), e.what());
      AnswerErrorText(ctx, 500, e.what());
    } catch (...) {
      log::Printf("Unhandled exception in %s %s", ctx.method_name().c_str(), ctx.path().c_str());
      AnswerErrorText(ctx, 500, "Internal Server Error");
    }
  } catch (...) {
    // Building the error answer itself failed (out of memory): keep it minimal.
    ctx.mutable_response().status = 500;
    ctx.mutable_response().body.clear();
  }
}

// Follows the dispatch walk without running handlers. The first matching entry that is not
// inline_ok means false. A matching route, or middleware whose ends_walk says it answers itself,
// means true, since no later entry can run. With Cors registered before a non-inline POST route,
// OPTIONS returns true at Cors and POST returns false at the route.
bool Router::CanDispatchInline(const Context& ctx) const {
  for (const detail::Entry& e : entries_) {
    if (!e.Matches(ctx)) continue;
    if (!e.options.inline_ok) return false;
    if (e.kind == detail::EntryKind::kRoute) return true;
    if (e.options.ends_walk && e.options.ends_walk(ctx)) return true;
  }
  return true;  // the walk ends in the 404 answer
}

// ---- RouteGroup ----

RouteGroup::RouteGroup(Router& router, std::string prefix) : router_(&router), prefix_(JoinPath(prefix, "")) {}

// prefix_ was normalised by JoinPath(prefix, "") in the constructor, so "/api/" is stored as
// "/api" and "" as "/".
void RouteGroup::Use(Handler handler, RouteOptions options) {
  router_->Use(prefix_, std::move(handler), std::move(options));
}
void RouteGroup::Use(Middleware middleware) { router_->Use(prefix_, std::move(middleware)); }
void RouteGroup::Use(std::string_view sub, Handler handler, RouteOptions options) {
  router_->Use(JoinPath(prefix_, sub), std::move(handler), std::move(options));
}
void RouteGroup::Use(std::string_view sub, Middleware middleware) {
  router_->Use(JoinPath(prefix_, sub), std::move(middleware));
}
void RouteGroup::Add(Method method, std::string_view path, Handler handler, RouteOptions options) {
  router_->Add(method, JoinPath(prefix_, path), std::move(handler), std::move(options));
}
void RouteGroup::Get(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::GET, path, std::move(handler), std::move(options));
}
void RouteGroup::Post(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::POST, path, std::move(handler), std::move(options));
}
void RouteGroup::Put(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::PUT, path, std::move(handler), std::move(options));
}
void RouteGroup::Patch(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::PATCH, path, std::move(handler), std::move(options));
}
void RouteGroup::Delete(std::string_view path, Handler handler, RouteOptions options) {
  Add(Method::DELETE_, path, std::move(handler), std::move(options));
}
void RouteGroup::Static(std::string_view sub, std::string root_dir) {
  router_->Static(JoinPath(prefix_, sub), std::move(root_dir));
}
// Nested groups join their prefixes: Group("/api").Group("v1") registers under "/api/v1".
RouteGroup RouteGroup::Group(std::string_view sub) { return RouteGroup(*router_, JoinPath(prefix_, sub)); }

}  // namespace tolvane::http
