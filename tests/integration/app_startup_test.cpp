// Start-up and exit behaviour of the real binary, run as a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// A socket listening on 127.0.0.1 on a port the kernel picked.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  // Binds port 0 so the kernel picks a free port, then reads it back with getsockname. The socket
  // stays listening until destruction, so the port counts as taken for the object's lifetime.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// The holding socket closes when p leaves scope, so the child can bind the returned port itself.
std::uint16_t FreePort() {
  HeldPort p;
  return p.port;
}

std::string TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the template sits in a mutable
  // string.
  std::string tmpl = "/tmp/tolvane-startup-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

std::map<std::string, std::string> DbEnv(const std::string& db_name) {
  const char* host = std::getenv("TEST_DB_HOST");
  const char* port = std::getenv("TEST_DB_PORT");
  const char* user = std::getenv("TEST_DB_USER");
  // An absent host or port variable becomes an empty string, and the user defaults to "vorn". PATH
  // is passed explicitly with the other variables.
  return {{"DB_HOST", host ? host : ""},
          {"DB_PORT", port ? port : ""},
          {"DB_USER", user ? user : "vorn"},
          {"DB_NAME", db_name},
          {"PATH", "/usr/bin:/bin"}};
}

// Tests that need a live database skip unless TEST_DB_HOST is set.
bool HaveDatabase() { return std::getenv("TEST_DB_HOST") != nullptr; }

TEST(Startup, UnreachableDatabaseLogsBothNoticesThenFailsWithStatusOne) {
  // A fresh empty working directory guarantees that no .env file is found.
  std::string cwd = TempDir();  // no .env here
  // DB_PORT names a port that nothing listens on, and no QLDT_TOKEN is given. Start-up therefore
  // prints both notices before the connection fails.
  ChildProcess p(testsupport::ServerBinary(), {{"DB_PORT", std::to_string(FreePort())}, {"PATH", "/usr/bin:/bin"}}, cwd);
  ASSERT_EQ(p.WaitForExit(20s), 1) << p.output();
  const std::string& out = p.output();
  // Requires a line prefix of year/month/day, a space, hour:minute:second and another space.
  std::regex line_prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t note = out.find("Note: .env file not found or couldn't be loaded, using system environments.\n");
  size_t warn = out.find(
      "WARNING: QLDT_TOKEN is empty! Sync features will fail until QLDT_TOKEN is configured in environment.\n");
  size_t fail = out.find("Database connection failed: failed to connect to MySQL server: ");
  ASSERT_NE(note, std::string::npos) << out;
  ASSERT_NE(warn, std::string::npos) << out;
  ASSERT_NE(fail, std::string::npos) << out;
  // The order is checked as well: the .env note, then the token warning, then the database
  // failure.
  EXPECT_LT(note, warn);
  EXPECT_LT(warn, fail);
  EXPECT_TRUE(std::regex_search(out, line_prefix)) << out;
  ::rmdir(cwd.c_str());
}

TEST(Startup, PortInUseEndsWithFailedToStartAndStatusOne) {
  if (!HaveDatabase()) GTEST_SKIP() << "TEST_DB_HOST not set";
  // The held socket occupies the port for the whole test, so the server's bind must fail after its
  // start log line.
  HeldPort taken;
  auto env = DbEnv("tolvane_startup_port");
  env["PORT"] = std::to_string(taken.port);
  // A non-empty QLDT_TOKEN suppresses the warning that the last check expects to be absent.
  env["QLDT_TOKEN"] = "x";
  ChildProcess p(testsupport::ServerBinary(), env, TempDir());
  ASSERT_EQ(p.WaitForExit(60s), 1) << p.output();
  EXPECT_NE(p.output().find("Server starting on port " + env["PORT"] + "..."), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("Failed to start web server: "), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("WARNING: QLDT_TOKEN"), std::string::npos);
}

TEST(Startup, ServesHealthAndTheLandingPageAndSecondStartMigratesNothing) {
  if (!HaveDatabase()) GTEST_SKIP() << "TEST_DB_HOST not set";
  // This test runs in the server source directory, unlike the others, which use an empty temporary
  // directory.
  const std::string server_dir = std::string(TOLVANE_SOURCE_DIR) + "/server";
  auto env = DbEnv("tolvane_startup_full");
  // Two rounds run on the same database, so the second start finds the schema the first one made.
  // Neither round may log a legacy drop.
  for (int round = 0; round < 2; ++round) {
    std::uint16_t port = FreePort();
    env["PORT"] = std::to_string(port);
    ChildProcess p(testsupport::ServerBinary(), env, server_dir);
    ASSERT_TRUE(p.WaitForOutput("Server starting on port " + env["PORT"] + "...", 60s)) << p.output();
    EXPECT_NE(p.output().find("Successfully connected to MySQL database: tolvane_startup_full"), std::string::npos);
    EXPECT_NE(p.output().find("Running AutoMigrate..."), std::string::npos);
    EXPECT_EQ(p.output().find("Dropping legacy"), std::string::npos);

    testsupport::HttpClient client(port);
    testsupport::HttpResponse health;
    // Polls up to 200 times, 25 ms apart (about 5 s), until a response carries a non-zero status.
    // The default status 0 means no answer came yet.
    for (int i = 0; i < 200 && health.status == 0; ++i) {  // the listener comes up right after the log line
      health = client.Get("/api/health");
      if (health.status == 0) std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"ok":true})");
    auto page = client.Request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Tolvane"), std::string::npos);
    EXPECT_EQ(client.Request("GET", "/no-such-file.html").status, 404);
    // The child is killed at the end of each round so the next round's server starts alone.
    p.Kill();
  }
}

}  // namespace
}  // namespace tolvane
