/*
 * Gives each test binary one database of its own on the test server. The first TestDb call,
 * guarded by a once flag, names the database from the process id and a random suffix, connects,
 * migrates it and stores the handle in shared state. TestDbName, TruncateAll and the DbTest
 * fixture all reach the database through TestDb. A global test environment drops the database
 * after all tests, when a handle was stored. TruncateAll finds the touched tables in two queries
 * and truncates only those.
 */
#include "support/test_db.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "db/migrate.h"
#include "models/models.h"

namespace tolvane::testsupport {
namespace {

// Returns def when the variable is unset or empty, so an exported but blank value falls back too.
std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

struct State {
  std::string name;
  std::unique_ptr<db::DB> db;
};

// A function-local static is built on first use, whatever order other files' statics are
// initialised in.
State& Shared() {
  static State s;
  return s;
}

std::once_flag g_once;

// Drops the database when the binary ends.
class DropDatabase : public ::testing::Environment {
 public:
  // Releases the pool first, then connects afresh with TestServerConfig, which selects no
  // database, to drop this one. Errors derived from std::exception are ignored at teardown.
  void TearDown() override {
    State& s = Shared();
    if (!s.db) return;
    s.db.reset();
    try {
      db::DB server(TestServerConfig());
      server.Exec("DROP DATABASE IF EXISTS " + db::QuoteIdent(s.name));
    } catch (const std::exception&) {
    }
  }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DropDatabase);

}  // namespace

bool HaveTestDb() { return std::getenv("TEST_DB_HOST") && *std::getenv("TEST_DB_HOST"); }

db::Config TestServerConfig() {
  db::Config c;
  c.host = EnvOr("TEST_DB_HOST", "127.0.0.1");
  c.port = EnvOr("TEST_DB_PORT", "3306");
  c.user = EnvOr("TEST_DB_USER", "vorn");
  c.password = EnvOr("TEST_DB_PASSWORD", "");
  c.pool_size = 8;
  c.acquire_timeout = std::chrono::seconds(30);
  return c;
}

db::DB& TestDb() {
  // If this lambda throws, std::call_once propagates the exception and leaves the flag unset, so a
  // later call tries again.
  std::call_once(g_once, [] {
    State& s = Shared();
    std::random_device rd;
    char suffix[16];
    // Masking to 24 bits makes %06x print exactly six hex digits, e.g. 0x1a2b3c gives "1a2b3c".
    std::snprintf(suffix, sizeof suffix, "%06x", rd() & 0xFFFFFF);
    s.name = "tolvane_test_" + std::to_string(::getpid()) + "_" + suffix;
    db::Config c = TestServerConfig();
    // Logs its two start-up lines; a test's own log sink is left alone.
    auto db = db::ConnectDB(c.host, c.port, c.user, c.password, s.name, c.pool_size);
    db::AutoMigrate(*db);
    s.db = std::move(db);
  });
  // With no handle here, the teardown has already released it, because a failing setup throws out
  // of call_once instead of reaching this line.
  if (!Shared().db) throw db::Error("test database could not be set up");
  return *Shared().db;
}

const std::string& TestDbName() {
  TestDb();
  return Shared().name;
}

void TruncateAll() {
  db::DB& db = TestDb();
  const auto& tables = models::AllTables();
  // One round trip tells which tables were used: rows present, or ids taken.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i) sql += ", ";
    sql += "EXISTS(SELECT 1 FROM " + db::QuoteIdent(tables[i]->name) + ")";
  }
  // One boolean column per table, in the order of AllTables.
  auto used = db.QueryRow(sql);
  std::vector<bool> dirty(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) dirty[i] = used->Bool(i);
  // A table emptied by DELETE can still have AUTO_INCREMENT above 1; TRUNCATE resets that counter
  // as well.
  for (const db::Row& r : db.Query("SELECT TABLE_NAME FROM information_schema.TABLES "
                                   "WHERE TABLE_SCHEMA = DATABASE() AND AUTO_INCREMENT > 1")) {
    for (size_t i = 0; i < tables.size(); ++i)
      if (tables[i]->name == r.Str(0)) dirty[i] = true;
  }
  for (size_t i = 0; i < tables.size(); ++i)
    if (dirty[i]) db.Exec("TRUNCATE TABLE " + db::QuoteIdent(tables[i]->name));
}

void DbTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so TruncateAll runs only when a server is named.
  if (!HaveTestDb()) GTEST_SKIP() << "TEST_DB_HOST is not set";
  TruncateAll();
}

}  // namespace tolvane::testsupport
