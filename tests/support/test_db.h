// The database of one test binary: on first use it creates a database of its
// own on the server that scripts/test started (TEST_DB_HOST, TEST_DB_PORT,
// TEST_DB_USER, optional TEST_DB_PASSWORD), migrates it once, and drops it
// when the binary ends. Tests reset it with TruncateAll().
//
//   class MyTest : public tolvane::testsupport::DbTest {};   // skips without a server
//   TEST_F(MyTest, X) { db::DB& db = Db(); ... }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"

namespace tolvane::testsupport {

// True when the environment names a test database server.
bool HaveTestDb();

// Connection settings of the test server without a database selected.
db::Config TestServerConfig();

// The migrated database of this binary (created on first call).
db::DB& TestDb();
// Its name, e.g. "tolvane_test_12345_1a2b3c" (for code that connects itself).
const std::string& TestDbName();

// Empties every table of the schema and resets auto-increment counters.
// Only tables that hold rows or have handed out ids are touched.
void TruncateAll();

// A fixture: skips when there is no test server, else starts each test on
// empty tables.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static db::DB& Db() { return TestDb(); }
};

}  // namespace tolvane::testsupport
