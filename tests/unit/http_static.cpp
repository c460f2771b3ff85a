// Path safety of the static file mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "http/static_files.h"

namespace tolvane::http {
namespace {

namespace fs = std::filesystem;

// root/ holds index.html, css/site.css, "a b.txt" and two symlinks; a secret
// file lies next to root, outside it.
class StaticPaths : public ::testing::Test {
 protected:
  // mkdtemp makes a unique directory. fs::canonical removes any symlink in the temporary path, so
  // root_ has the same form as the resolved paths Resolve compares it with.
  void SetUp() override {
    char tmpl[] = "/tmp/tolvane-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    root_ = base_ / "root";
    fs::create_directories(root_ / "css");
    fs::create_directories(root_ / "empty");
    Write(root_ / "index.html", "<h1>home</h1>");
    Write(root_ / "css" / "site.css", "body{}");
    Write(root_ / "a b.txt", "spaced");
    Write(base_ / "secret.txt", "secret");
    // leak.txt points to a file outside the root and up points to the directory above it. Both
    // must be refused, while alias.css stays inside the root.
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "css" / "site.css", root_ / "alias.css");
  }
  // remove_all removes the symlinks themselves without following them, so the files they point to
  // are deleted only through base_.
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::string Resolve(std::string_view url) {
    std::optional<std::string> r = ResolveStaticFile(root_.string(), url);
    return r ? fs::path(*r).lexically_relative(root_).string() : "<none>";
  }

  fs::path base_, root_;
};

// An empty path and "/" both fall back to index.html. Repeated slashes and "." segments collapse,
// "%20" decodes to a space, and a symlink that stays inside the root resolves to its target's
// path.
TEST_F(StaticPaths, ServesFilesInsideTheRoot) {
  EXPECT_EQ(Resolve(""), "index.html");
  EXPECT_EQ(Resolve("/"), "index.html");
  EXPECT_EQ(Resolve("/index.html"), "index.html");
  EXPECT_EQ(Resolve("/css/site.css"), "css/site.css");
  EXPECT_EQ(Resolve("//css//site.css"), "css/site.css");
  EXPECT_EQ(Resolve("/./css/site.css"), "css/site.css");
  EXPECT_EQ(Resolve("/a%20b.txt"), "a b.txt");
  EXPECT_EQ(Resolve("/alias.css"), "css/site.css");  // a symlink that stays inside
}

// Every one of these must be refused: ".." in plain or encoded form, an encoded slash or a
// backslash, a NUL escape, a malformed escape, symlinks that leave the root, a missing file, and
// directories without an index.html.
TEST_F(StaticPaths, RefusesEscapesAndOddNames) {
  for (const char* url : {
           "/../secret.txt", "/css/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/.%2e/secret.txt",
           "/css%2f..%2f..%2fsecret.txt",  // an encoded slash inside one segment
           "/css/%2fsite.css", "/..%5csecret.txt", "/css\\site.css", "/index.html%00.png", "/%zz",
           "/leak.txt",        // symlink to a file outside the root
           "/up/secret.txt",   // symlink to a directory outside the root
           "/missing.html", "/css",  // no index.html in css/
           "/empty/",
       }) {
    EXPECT_EQ(Resolve(url), "<none>") << url;
  }
}

// The static mount under "/site" ignores case in its prefix and serves index.html for the bare
// prefix. It takes the content type from the file's extension. A path with no file passes on to
// the route after it, a traversal attempt ends in a 404, and POST is not served.
TEST_F(StaticPaths, HandlerServesOrPassesOn) {
  Router router;
  router.Static("/site", root_.string());
  router.Get("/site/fallback", [](Context& c) { c.Text(200, "route after static"); });

  auto run = [&](const char* method, const char* target) {
    Context ctx(Request{method, target, {}, "", ""}, &router);
    router.Dispatch(ctx);
    return std::make_pair(ctx.response_status(), ctx.response_body() + "|" + ctx.response_header("Content-Type"));
  };
  EXPECT_EQ(run("GET", "/site"), std::make_pair(200, std::string("<h1>home</h1>|text/html; charset=utf-8")));
  EXPECT_EQ(run("GET", "/SITE/css/site.css"), std::make_pair(200, std::string("body{}|text/css; charset=utf-8")));
  EXPECT_EQ(run("GET", "/site/fallback").second, "route after static|text/plain; charset=utf-8");
  EXPECT_EQ(run("GET", "/site/%2e%2e/secret.txt").first, 404);
  EXPECT_EQ(run("POST", "/site/index.html").first, 404);
}

}  // namespace
}  // namespace tolvane::http
