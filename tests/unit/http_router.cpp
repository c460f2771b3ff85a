// Router matching, the stack walk and the request context, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/context.h"
#include "http/middleware.h"
#include "http/router.h"

namespace tolvane::http {
namespace {

// Copies the response into a throwaway Context with an empty request and no router, then reads the
// header through the context's own lookup. The tests depend on that lookup ignoring letter case:
// "x-seen" finds the header set as "X-Seen".
std::string HeaderOf(const Response& res, std::string_view name) {
  Context probe(Request{}, nullptr);
  probe.mutable_response() = res;
  return probe.response_header(name);
}

// Runs one request through Dispatch with no socket and returns a copy of the response the context
// holds afterwards. The last Request field is left empty.
Response Walk(const Router& router, std::string method, std::string target, Headers headers = {},
             std::string body = "") {
  Context ctx(Request{std::move(method), std::move(target), std::move(headers), std::move(body), ""}, &router);
  router.Dispatch(ctx);
  return ctx.response();
}

// One row of the parameterised match test. When matches is false, the handler must not run and the
// walk has to end in a 404.
struct MatchCase {
  bool mounted;  // Use(prefix) instead of a GET route
  const char* pattern;
  const char* target;
  bool matches;
  const char* param = "";  // value of ":id" when it matches
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, PatternAgainstPath) {
  const MatchCase& c = GetParam();
  Router router;
  std::string captured;
  bool ran = false;
  // The handler captures ran and captured by reference. Both live on the test's stack for the
  // whole synchronous Dispatch.
  Handler h = [&](Context& ctx) {
    ran = true;
    // Patterns without ":id" expect the default empty param, so asking for a name the pattern
    // lacks reads as "".
    captured = ctx.param("id");
    ctx.Text(200, "hit");
  };
  if (c.mounted) {
    router.Use(c.pattern, h);
  } else {
    router.Get(c.pattern, h);
  }
  // Every row uses GET, so Get routes and Use mounts are compared under the same method.
  Response res = Walk(router, "GET", c.target);
  EXPECT_EQ(ran, c.matches) << c.pattern << " vs " << c.target;
  if (c.matches) {
    EXPECT_EQ(captured, c.param);
  } else {
    EXPECT_EQ(res.status, 404);
  }
}

// The rows pin the matching rules. Literal segments ignore letter case. One trailing slash and the
// query string are ignored. An empty segment ("//") or an extra segment fails. The path is
// compared before percent-decoding, but a ":id" capture is decoded afterwards, so "x%2Fy" fills
// one parameter with "x/y" instead of adding a segment.
INSTANTIATE_TEST_SUITE_P(
    Routes, MatchTest,
    ::testing::Values(
        MatchCase{false, "/api/health", "/api/health", true},
        MatchCase{false, "/api/health", "/API/Health", true},
        MatchCase{false, "/api/health", "/api/health/", true},
        MatchCase{false, "/api/health", "/api/health?x=1", true},
        MatchCase{false, "/api/health", "/api/health//", false},
        MatchCase{false, "/api/health", "/api/healthz", false},
        MatchCase{false, "/api/health", "/api", false},
        MatchCase{false, "/api/health", "/api/health/x", false},
        MatchCase{false, "/api/health", "/api/h%65alth", false},  // matched before decoding
        MatchCase{false, "/", "/", true},
        MatchCase{false, "/a/:id", "/a/42", true, "42"},
        MatchCase{false, "/a/:id", "/A/AbC/", true, "AbC"},  // parameter keeps its case
        MatchCase{false, "/a/:id", "/a/x%20y", true, "x y"},
        MatchCase{false, "/a/:id", "/a/x%2Fy", true, "x/y"},
        MatchCase{false, "/a/:id", "/a/", false},
        MatchCase{false, "/a/:id", "/a//", false},
        MatchCase{false, "/a/:id", "/a/1/b", false},
        MatchCase{false, "/a/:id/b", "/a/7/B", true, "7"}),
    [](const auto& info) { return "route" + std::to_string(info.index); });

// A mount matches its prefix on whole segments only, ignoring case: "/api" covers "/api/x/y" but
// not "/apix" or "/ap", and a "/" mount covers every path.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, MatchTest,
    ::testing::Values(MatchCase{true, "/api", "/api", true}, MatchCase{true, "/api", "/api/", true},
                      MatchCase{true, "/api", "/API/x/y", true}, MatchCase{true, "/api", "/apix", false},
                      MatchCase{true, "/api", "/ap", false}, MatchCase{true, "/api", "/", false},
                      MatchCase{true, "/api/v1", "/api/v1/x", true}, MatchCase{true, "/api/v1", "/api/v2", false},
                      MatchCase{true, "/", "/", true}, MatchCase{true, "/", "/any/thing", true}),
    [](const auto& info) { return "prefix" + std::to_string(info.index); });

// Entries run in registration order. Next runs the following matching entry and then returns, so
// code after Next in the first layer runs last ("all-after"). A route may call Next too, which
// hands the request to the mount. The last "/x/:id" route never runs, because the "/x/:other"
// route ends the walk with Text and does not call Next.
TEST(RouterWalk, RegistrationOrderAndNext) {
  Router router;
  std::vector<std::string> trace;
  router.Use([&](Context& c) {
    trace.push_back("all");
    c.Next();
    trace.push_back("all-after");
  });
  router.Get("/x/:id", [&](Context& c) {
    trace.push_back("first:" + c.param("id"));
    c.Next();  // a route may pass on as well
  });
  router.Use("/x", [&](Context& c) {
    trace.push_back("mounted");
    c.Next();
  });
  router.Get("/x/:other", [&](Context& c) {
    trace.push_back("second:" + c.param("other") + c.param("id"));
    c.Text(200, "done");
  });
  router.Get("/x/:id", [&](Context& c) {
    trace.push_back("never");
    c.Text(200, "never");
  });

  Response res = Walk(router, "GET", "/x/5");
  EXPECT_EQ(res.body, "done");
  // "second:5" is "5" from ":other" plus an empty id. Parameters come only from the pattern of the
  // entry that is running, not from earlier routes.
  EXPECT_EQ(trace, (std::vector<std::string>{"all", "first:5", "mounted", "second:5", "all-after"}));
}

// When the walk runs past the last entry, the router writes a plain-text 404 reading "Cannot
// METHOD path". The query is dropped and headers set by earlier layers stay.
TEST(RouterWalk, RunningOffTheEndIsNotFoundAndKeepsHeaders) {
  Router router;
  router.Use([](Context& c) {
    c.SetHeader("X-Seen", "yes");
    c.Next();
  });
  router.Post("/only-post", [](Context& c) { c.Text(200, "posted"); });

  // The only route is a Post, so a GET finds nothing and falls off the end.
  Response res = Walk(router, "GET", "/only-post?q=1");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Cannot GET /only-post");
  EXPECT_EQ(HeaderOf(res, "x-seen"), "yes");
  EXPECT_EQ(HeaderOf(res, "content-type"), "text/plain; charset=utf-8");

  // The echoed path is HTML-escaped in the 404 body.
  EXPECT_EQ(Walk(router, "DELETE", "/a<b>").body, "Cannot DELETE /a&lt;b&gt;");
}

// HEAD is served by Get routes while method_name still reports "HEAD". A Get route does not serve
// POST.
TEST(RouterWalk, HeadUsesGetRoutes) {
  Router router;
  router.Get("/r", [](Context& c) { c.Text(200, c.method_name()); });
  EXPECT_EQ(Walk(router, "HEAD", "/r").body, "HEAD");
  EXPECT_EQ(Walk(router, "POST", "/r").status, 404);
}

// A thrown http::Error becomes its own status and message. Any other exception becomes a 500 with
// what() as a plain-text body, replacing the half-written JSON body and its content type. Headers
// set by Cors before the throw are kept.
TEST(RouterWalk, ErrorsThatEscapeEveryLayer) {
  Router router;
  router.Use(Cors());
  router.Get("/gone", [](Context&) { throw http::Error(410, "Gone away"); });
  router.Get("/boom", [](Context& c) {
    c.JSON(200, {{"half", "written"}});
    throw std::runtime_error("boom");
  });

  Response gone = Walk(router, "GET", "/gone");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "Gone away");

  Response boom = Walk(router, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "boom");
  EXPECT_EQ(HeaderOf(boom, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(boom, "Access-Control-Allow-Origin"), "*");  // kept
}

// Each group prefixes its patterns. The nested "/v1/" with an empty pattern joins to "/api/v1"
// with no doubled slash. Middleware added through the group runs only under its prefix, and here
// sets a local the route reads back.
TEST(RouterWalk, GroupsPrefixTheirEntries) {
  Router router;
  RouteGroup api = router.Group("/api");
  api.Use([](Context& c) {
    c.SetLocal("group", true);
    c.Next();
  });
  RouteGroup v1 = api.Group("/v1/");
  v1.Get("", [](Context& c) { c.Text(200, "root"); });
  v1.Post("/items/:id", [](Context& c) {
    c.Text(201, c.param("id") + (c.GetLocal<bool>("group") ? "+group" : ""));
  });

  EXPECT_EQ(Walk(router, "GET", "/api/v1").body, "root");
  EXPECT_EQ(Walk(router, "POST", "/api/v1/items/9").body, "9+group");
  EXPECT_EQ(Walk(router, "POST", "/v1/items/9").status, 404);
}

struct InlineCase {
  const char* method;
  const char* target;
  Headers headers;
  bool expect_inline;
};

// CanDispatchInline decides per request whether every entry the walk would reach is marked cheap.
// Recover, Cors and UpgradeGate count as cheap, routes opt in with inline_ok, and the unmarked
// "/api" guard and the static mount do not. Only entries actually reached matter, so a cheap route
// that ends the walk hides the costly entries after it.
TEST(RouterDispatchPlan, InlineOnlyWhenEveryReachedEntryIsCheap) {
  Router router;
  router.Use(Recover());
  router.Use(Cors());
  router.Use("/ws", UpgradeGate());
  router.Get("/ws", [](Context& c) { c.UpgradeWebSocket(); }, {.inline_ok = true});
  router.Get("/api/health", [](Context& c) { c.JSON(200, {{"ok", true}}); }, {.inline_ok = true});
  router.Get("/api/slow", [](Context& c) { c.Text(200, "slow"); });
  router.Use("/api", [](Context& c) { c.Next(); });  // a guard that is not marked inline
  router.Static("/", "/nonexistent");

  const std::vector<InlineCase> cases = {
      {"GET", "/api/health", {}, true},  // the static entry after it is never reached
      {"HEAD", "/api/health", {}, true},
      {"GET", "/api/slow", {}, false},
      {"OPTIONS", "/api/anything", {}, true},  // the preflight ends at the CORS layer
      {"GET", "/api/other", {}, false},        // the guard, then static
      {"POST", "/nothing", {}, true},          // no entry but the cheap ones: 404 inline
      {"GET", "/nothing", {}, false},          // static reads the disk
      {"GET", "/ws", {}, true},                // refused by the gate
      {"GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
  };
  for (const InlineCase& c : cases) {
    Context ctx(Request{c.method, c.target, c.headers, "", ""}, &router);
    EXPECT_EQ(router.CanDispatchInline(ctx), c.expect_inline) << c.method << " " << c.target;
  }
}

// path() drops the query. query() returns the decoded first value, with "+" as a space and escapes
// turned into UTF-8 bytes. has_query is true for "empty=" and for a bare "flag". Header lookup
// ignores case and returns the first of two headers that differ only in case.
TEST(ContextRequest, QueryHeadersAndLocals) {
  Context ctx(Request{"GET",
                      "/p?name=J%C3%BCrgen+M&empty=&flag&name=second&bad=%zz",
                      {{"X-Token", "abc"}, {"x-token", "later"}},
                      "",
                      ""},
              nullptr);
  EXPECT_EQ(ctx.path(), "/p");
  EXPECT_EQ(ctx.query("name"), "J\xC3\xBCrgen M");  // first occurrence
  EXPECT_TRUE(ctx.has_query("empty"));
  EXPECT_TRUE(ctx.has_query("flag"));
  EXPECT_FALSE(ctx.has_query("missing"));
  EXPECT_EQ(ctx.query("missing"), "");
  EXPECT_EQ(ctx.query("bad"), "%zz");  // malformed escapes stay literal
  EXPECT_EQ(ctx.header("X-TOKEN"), "abc");
  EXPECT_EQ(ctx.header("Authorization"), "");

  // GetLocal<T> returns a pointer that is null when the key is absent or was stored with another
  // type. A string literal reads back as std::string, and the int literal -3 reads back as
  // std::int64_t.
  ctx.SetLocal("staffId", std::uint64_t{7});
  ctx.SetLocal("staffEmail", "a@b.c");
  ctx.SetLocal("n", -3);
  ctx.SetLocal("allowed", true);
  ASSERT_NE(ctx.GetLocal<std::uint64_t>("staffId"), nullptr);
  EXPECT_EQ(*ctx.GetLocal<std::uint64_t>("staffId"), 7u);
  EXPECT_EQ(ctx.GetLocal<std::int64_t>("staffId"), nullptr);  // wrong type reads as absent
  EXPECT_EQ(*ctx.GetLocal<std::string>("staffEmail"), "a@b.c");
  EXPECT_EQ(*ctx.GetLocal<std::int64_t>("n"), -3);
  EXPECT_TRUE(*ctx.GetLocal<bool>("allowed"));
}

// form_value looks at the query first, so "a" comes from the URL even though the body has it too.
// An urlencoded body is decoded with "+" as a space and "%21" as "!".
TEST(ContextRequest, FormValueLooksAtQueryThenBody) {
  Context form(Request{"POST",
                       "/f?a=fromquery",
                       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                       "a=frombody&b=x+y%21",
                       ""},
               nullptr);
  EXPECT_EQ(form.form_value("a"), "fromquery");
  EXPECT_EQ(form.form_value("b"), "x y!");

  Context multi(Request{"POST",
                        "/f",
                        {{"Content-Type", "multipart/form-data; boundary=XX"}},
                        "--XX\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nfield\r\n--XX--\r\n",
                        ""},
                nullptr);
  // Multipart bodies are read by form_value as well, and multipart() hands back the same non-null
  // pointer on every call.
  EXPECT_EQ(multi.form_value("c"), "field");
  ASSERT_NE(multi.multipart(), nullptr);
  EXPECT_EQ(multi.multipart(), multi.multipart());  // parsed once
}

// Invalid UTF-8 never makes serialisation throw: each bad byte becomes one U+FFFD replacement
// character, and the lone "\xC3" in the Error message becomes exactly one. Error writes {"error":
// message} with the given status.
TEST(ContextResponse, JsonNeverThrowsOnInvalidUtf8) {
  Context ctx(Request{}, nullptr);
  nlohmann::ordered_json j;
  j["name"] = std::string("bad \xFF\xFE bytes");
  j["a"] = 1;
  ASSERT_NO_THROW(ctx.JSON(200, j));
  EXPECT_EQ(ctx.response_body(), "{\"name\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\",\"a\":1}");
  EXPECT_EQ(ctx.response_header("Content-Type"), "application/json");

  ctx.Error(400, "Invalid \xC3");
  EXPECT_EQ(ctx.response_status(), 400);
  EXPECT_EQ(ctx.response_body(), "{\"error\":\"Invalid \xEF\xBF\xBD\"}");

  // Braced literals keep their written order, so "z" stays before "a" in the output.
  ctx.JSON(201, {{"z", 1}, {"a", {1, 2}}});  // braced literals keep their order
  EXPECT_EQ(ctx.response_body(), "{\"z\":1,\"a\":[1,2]}");
}

// SetHeader removes every existing header of that name regardless of case, including one added by
// AddHeader, so after set, add and set only one entry remains, holding "3".
TEST(ContextResponse, HeadersReplaceOrAdd) {
  Context ctx(Request{}, nullptr);
  ctx.SetHeader("X-A", "1").AddHeader("x-a", "2");
  ctx.SetHeader("x-A", "3");
  int count = 0;
  for (const auto& [k, v] : ctx.response().headers) count += (k == "x-A" || k == "X-A" || k == "x-a");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ctx.response_header("X-a"), "3");
}

// The extension is matched without case (".HTML"). A dot in a directory name does not count as an
// extension, and a name with no extension falls back to application/octet-stream.
TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(ContentTypeForPath("/x/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeForPath("a.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeForPath("setup.exe"), "application/vnd.microsoft.portable-executable");
  EXPECT_EQ(ContentTypeForPath("dir.d/README"), "application/octet-stream");
}

}  // namespace
}  // namespace tolvane::http
