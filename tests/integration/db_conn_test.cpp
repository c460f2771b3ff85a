// The connection layer against a real MariaDB: binding, results, errors,
// transactions, the pool and reconnection.
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "db/db.h"
#include "db/db_testing.h"
#include "support/test_db.h"
#include "util/log.h"

namespace tolvane::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tolvane::testsupport::DbTest;
using tolvane::testsupport::TestDbName;
using tolvane::testsupport::TestServerConfig;

// Builds a config for the per-test database from the shared server settings; pool_size caps the
// pool, and several tests pass 1 so that every statement runs on the same connection.
Config DatabaseConfig(int pool_size = 4) {
  Config c = TestServerConfig();
  c.database = TestDbName();
  c.pool_size = pool_size;
  return c;
}

using testsupport::InZone;

// Fixture that gives each test an empty conn_values table on top of whatever DbTest prepares.
class DbConnTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skipped test must not touch the server, so the table setup is left out as well.
    if (IsSkipped()) return;
    Db().Exec(
        "CREATE TABLE IF NOT EXISTS conn_values (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
        "i bigint NULL, u bigint unsigned NULL, d double NULL, b boolean NULL, s varchar(255) NULL, t longtext NULL, "
        "dt datetime(3) NULL, dt6 datetime(6) NULL, dec2 decimal(10,2) NULL, f float NULL, day date NULL) "
        "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
    // CREATE ... IF NOT EXISTS keeps the table between tests, and TRUNCATE clears the old rows and
    // resets AUTO_INCREMENT, which the last_insert_id == 1 check relies on.
    Db().Exec("TRUNCATE TABLE conn_values");
  }
};

// Writes three rows and reads them back in id order: one holding an extreme or awkward value of
// each kind, one all NULL and one with falsy values.
TEST_F(DbConnTest, EveryValueKindRoundTrips) {
  const std::string unicode = "Tiếng Việt — 漢字 😀 ' \" \\ ?";
  const std::string big(200000, 'x');  // far beyond any fixed buffer
  // at carries milliseconds to fit dt's datetime(3), while at_us needs the microseconds of dt6's
  // datetime(6).
  const Time at = Time(seconds(1714959000) + milliseconds(123));
  const Time at_us = Time(seconds(1714959000) + microseconds(123456));

  // The int64 minimum is spelled -9223372036854775807 - 1 because 9223372036854775808 does not fit
  // int64. Time{} goes into the date column and comes back as the zero date.
  ExecResult r = Db().Exec(
      "INSERT INTO conn_values (i, u, d, b, s, t, dt, dt6, dec2, f, day) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::int64_t{-9223372036854775807 - 1}, std::uint64_t{18446744073709551615ull}, 0.1, true, unicode, big, at,
       at_us, "12.5", 1.5, Time{}});
  EXPECT_EQ(r.affected_rows, 1u);
  EXPECT_EQ(r.last_insert_id, 1u);
  // Each way of saying null binds as SQL NULL: nullptr, an empty optional of any type, and
  // monostate. The IsNull loop over row 1 checks all eleven columns.
  Db().Exec("INSERT INTO conn_values (i, u, d, b, s, t, dt, dt6, dec2, f, day) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {nullptr, std::optional<int>(), std::monostate{}, nullptr, nullptr, nullptr, std::optional<Time>(),
             nullptr, nullptr, nullptr, nullptr});
  // An empty string and a default Time{} are values, not NULL: row 2 reads back '' and the zero
  // datetime.
  Db().Exec("INSERT INTO conn_values (b, s, dt) VALUES (?, ?, ?)", {false, "", Time{}});

  auto rows = Db().Query("SELECT i, u, d, b, s, t, dt, dt6, dec2, f, day FROM conn_values ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  const Row& a = rows[0];
  EXPECT_EQ(a.names()[0], "i");
  EXPECT_EQ(a.at(0), Value(std::int64_t{-9223372036854775807 - 1}));
  EXPECT_EQ(a.at(1), Value(std::uint64_t{18446744073709551615ull}));
  EXPECT_EQ(a.at(2), Value(0.1));
  EXPECT_EQ(a.at(3), Value(std::int64_t{1}));  // booleans are tinyint(1)
  EXPECT_EQ(a.at(4), Value(unicode));
  // Only the length is compared; matching sizes show the longtext was not cut at a buffer limit.
  EXPECT_EQ(a.Str(5).size(), big.size());
  EXPECT_EQ(a.at(6), Value(at));
  EXPECT_EQ(a.at(7), Value(at_us));
  EXPECT_EQ(a.at(8), Value(std::string("12.50")));  // DECIMAL stays text
  EXPECT_EQ(a.at(9), Value(1.5));
  EXPECT_EQ(a.at(10), Value(Time{}));  // 0000-00-00
  // The index is streamed so that a failure names the column that was not NULL.
  for (size_t i = 0; i < rows[1].size(); ++i) EXPECT_TRUE(rows[1].IsNull(i)) << i;
  EXPECT_FALSE(rows[2].Bool(3));
  EXPECT_EQ(rows[2].at(4), Value(std::string()));
  EXPECT_EQ(rows[2].at(6), Value(Time{}));
  // Casting to CHAR shows what the server stored for Time{}: the zero datetime with the three
  // fractional digits of datetime(3).
  EXPECT_EQ(Db().QueryRow("SELECT CAST(dt AS CHAR) FROM conn_values WHERE id = 3")->Str(0), "0000-00-00 00:00:00.000");
}

TEST_F(DbConnTest, TimesTravelAsLocalWallClock) {
  // InZone switches the process time zone for this scope, and the DB is built afterwards so its
  // sessions start in +07:00.
  InZone zone("Asia/Ho_Chi_Minh");
  DB db(DatabaseConfig(1));  // opened inside the zone
  const Time at = Time(seconds(1714959000) + milliseconds(7));  // 2024-05-06T01:30:00.007Z
  db.Exec("INSERT INTO conn_values (dt) VALUES (?)", {at});
  // Under +07:00, the instant 01:30:00.007 UTC is stored as 08:30:00.007 local wall clock; TimeAt
  // on the next line maps it back to the same instant.
  EXPECT_EQ(db.QueryRow("SELECT CAST(dt AS CHAR) FROM conn_values")->Str(0), "2024-05-06 08:30:00.007");
  EXPECT_EQ(db.QueryRow("SELECT dt FROM conn_values")->TimeAt(0), at);
  EXPECT_EQ(db.QueryRow("SELECT @@session.time_zone")->Str(0), "+07:00");
  // The session zone agrees with the process clock: NOW() is our local now.
  auto diff = db.QueryRow("SELECT TIMESTAMPDIFF(SECOND, NOW(), ?)", {system_clock::now()})->Int(0);
  EXPECT_LE(std::abs(diff), 2);
}

TEST_F(DbConnTest, InListsAndQuotedQuestionMarks) {
  // Each row's name is the quoted literal '?', which binding must not treat as a placeholder.
  for (int rk : {1, 2, 3}) Db().Exec("INSERT INTO classes (rk_id, name) VALUES (?, '?')", {rk});
  // The query has exactly two real placeholders, IN ? and name <> ?. The quoted '?' and the ?
  // inside the comment stay text, so each call passes exactly two params.
  auto ids = [&](Params p) {
    std::vector<std::int64_t> out;
    for (const Row& r : Db().Query("SELECT rk_id FROM classes WHERE name = '?' AND rk_id IN ? AND name <> ? "
                                   "ORDER BY rk_id /* ? */",
                                   p))
      out.push_back(r.Int(0));
    return out;
  };
  // An empty vector must still yield valid SQL and matches no rows.
  EXPECT_EQ(ids({std::vector<std::int64_t>{}, "x"}), std::vector<std::int64_t>{});
  EXPECT_EQ(ids({std::vector<std::int64_t>{2}, "x"}), std::vector<std::int64_t>{2});
  // 99 has no row, so only 1 and 3 return, sorted by ORDER BY rather than by the list order.
  EXPECT_EQ(ids({std::vector<std::int64_t>{3, 1, 99}, "x"}), (std::vector<std::int64_t>{1, 3}));
  // Every name is '?', so name <> '?' drops all rows; an unsigned vector expands like a signed
  // one.
  EXPECT_EQ(ids({std::vector<std::uint64_t>{1, 2, 3}, "?"}), std::vector<std::int64_t>{});
  // Two placeholders with one param is an Error, not a silent NULL.
  EXPECT_THROW(Db().Query("SELECT ? + ?", {1}), Error);
}

TEST_F(DbConnTest, ServerErrorsCarryCodeAndText) {
  // rk_id is unique (idx_classes_rk_id), so repeating 5 must fail.
  Db().Exec("INSERT INTO classes (rk_id) VALUES (?)", {5});
  try {
    Db().Exec("INSERT INTO classes (rk_id) VALUES (?)", {5});
    FAIL() << "duplicate accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsDuplicateKey());
    // A duplicate key is a server-side rejection and is not classed as a connection error.
    EXPECT_FALSE(e.IsConnectionError());
    EXPECT_EQ(e.sqlstate(), "23000");
    EXPECT_STREQ(e.what(), "Error 1062 (23000): Duplicate entry '5' for key 'idx_classes_rk_id'");
  }
  try {
    Db().Query("SELECT nope FROM classes");
    FAIL() << "unknown column accepted";
  } catch (const Error& e) {
    // rfind(prefix, 0) == 0 is a starts-with test; the table qualifier after "in" is left
    // unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Error 1054 (42S22): Unknown column 'nope' in ", 0), 0u) << e.what();
  }
  // The connection that saw the errors is still good.
  EXPECT_EQ(Db().QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 1);
}

TEST_F(DbConnTest, UnpreparableStatementsUseTheTextProtocol) {
  Db().Exec("DROP PROCEDURE IF EXISTS conn_two_results");
  Db().Exec("CREATE PROCEDURE conn_two_results() BEGIN SELECT 1 AS a, 'x' AS b; SELECT 2; END");
  // A procedure call returns several result sets, which the test name says go over the text
  // protocol.
  auto rows = Db().Query("CALL conn_two_results()");  // two result sets: the first is returned
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int("a"), 1);
  EXPECT_EQ(rows[0].Str("b"), "x");
  // This statement succeeding shows the second result set was drained rather than left pending on
  // the connection.
  EXPECT_EQ(Db().QueryRow("SELECT 3")->Int(0), 3);  // nothing left pending
  Db().Exec("DROP PROCEDURE conn_two_results");
}

TEST_F(DbConnTest, CachedStatementsFollowTableChanges) {
  DB db(DatabaseConfig(1));  // one connection: the statements stay cached on it
  db.Exec("DROP TABLE IF EXISTS conn_shape");
  db.Exec("CREATE TABLE conn_shape (a int)");
  db.Exec("INSERT INTO conn_shape (a) VALUES (?)", {1});
  EXPECT_EQ(db.QueryRow("SELECT * FROM conn_shape")->size(), 1u);
  // The cached SELECT * was prepared against one column; getting two back shows the cached
  // statement does not keep the old shape.
  db.Exec("ALTER TABLE conn_shape ADD COLUMN b varchar(8) DEFAULT 'new'");
  auto row = db.QueryRow("SELECT * FROM conn_shape");
  ASSERT_EQ(row->size(), 2u);
  EXPECT_EQ(row->Str("b"), "new");
  db.Exec("INSERT INTO conn_shape (a) VALUES (?)", {2});
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM conn_shape")->Int(0), 2);
  db.Exec("DROP TABLE conn_shape");
}

TEST_F(DbConnTest, TransactionsCommitOrRollBack) {
  {
    Tx tx = Db().Begin();
    tx.Exec("INSERT INTO classes (rk_id) VALUES (1)");
    EXPECT_EQ(tx.QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 1);
    // Db() serves this from another pooled connection, which sees only committed rows.
    EXPECT_EQ(Db().QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 0);  // not visible outside yet
  }  // destroyed without commit
  // Destroying a Tx without Commit rolls it back, so rk_id 1 is gone.
  EXPECT_EQ(Db().QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 0);

  {
    Tx tx = Db().Begin();
    tx.Exec("INSERT INTO classes (rk_id) VALUES (2)");
    tx.Commit();
    // After Commit the Tx is finished: both further Exec and a second Commit throw.
    EXPECT_THROW(tx.Exec("INSERT INTO classes (rk_id) VALUES (3)"), Error);
    EXPECT_THROW(tx.Commit(), Error);
  }
  {
    Tx tx = Db().Begin();
    tx.Exec("INSERT INTO classes (rk_id) VALUES (4)");
    tx.Rollback();
  }
  // Transaction rolls back when the handler throws and rethrows the same exception type, so rk_id
  // 5 is never kept.
  EXPECT_THROW(Transaction(Db(),
                           [](Tx& tx) {
                             tx.Exec("INSERT INTO classes (rk_id) VALUES (5)");
                             throw std::runtime_error("handler failed");
                           }),
               std::runtime_error);
  // Transaction returns the handler's value; the count of 2 is the committed rk_id 2 plus the
  // uncommitted 6 seen inside this transaction.
  std::int64_t n = Transaction(Db(), [](Tx& tx) {
    tx.Exec("INSERT INTO classes (rk_id) VALUES (6)");
    return tx.QueryRow("SELECT COUNT(*) FROM classes")->Int(0);
  });
  EXPECT_EQ(n, 2);
  std::vector<std::int64_t> left;
  for (const Row& r : Db().Query("SELECT rk_id FROM classes ORDER BY rk_id")) left.push_back(r.Int(0));
  // Only 2 and 6 survive: 1 was dropped on destruction, 3 never ran, 4 was rolled back and 5 was
  // undone by the handler's exception.
  EXPECT_EQ(left, (std::vector<std::int64_t>{2, 6}));
}

TEST_F(DbConnTest, ExhaustedPoolTimesOut) {
  Config c = DatabaseConfig(1);
  c.acquire_timeout = 300ms;
  DB db(c);
  {
    // The open Tx keeps the pool's only connection checked out, so any other statement has to
    // wait.
    Tx held = db.Begin();
    auto start = steady_clock::now();
    try {
      db.Query("SELECT 1");
      FAIL() << "second connection handed out";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("database connection pool exhausted"), std::string::npos) << e.what();
    }
    // The waiter gives up only after the full acquire_timeout.
    EXPECT_GE(steady_clock::now() - start, 300ms);
    // A waiter is served as soon as the holder lets go.
    std::thread release([&] {
      std::this_thread::sleep_for(50ms);
      held.Commit();
    });
    EXPECT_EQ(db.QueryRow("SELECT 7")->Int(0), 7);
    release.join();
  }
}

// Returns the server session id of whichever connection runs the query; for a Tx that is its own
// connection.
std::int64_t ConnectionId(Executor& ex) { return ex.QueryRow("SELECT CONNECTION_ID()")->Int(0); }

TEST_F(DbConnTest, KilledConnectionsAreReplaced) {
  DB db(DatabaseConfig(1));
  // A separate DB, so the KILL statements run on a different connection from the one being killed.
  DB admin(DatabaseConfig(1));
  const std::int64_t first = ConnectionId(db);
  admin.Exec("KILL ?", {first});
  // The pause gives the server time to close the killed session before db uses it again.
  std::this_thread::sleep_for(100ms);
  // The pooled connection is dead; the next statement gets a new one.
  const std::int64_t second = ConnectionId(db);
  EXPECT_NE(second, first);

  // Killed immediately before use, with no pause: still answered.
  admin.Exec("KILL ?", {second});
  EXPECT_EQ(db.QueryRow("SELECT 1")->Int(0), 1);

  // Inside a transaction there is no retry: the statement fails and the
  // transaction is dropped; the pool recovers afterwards.
  {
    Tx tx = db.Begin();
    tx.Exec("INSERT INTO classes (rk_id) VALUES (1)");
    // With a pool of one, the Tx holds db's only connection, so that is the one killed.
    admin.Exec("KILL ?", {ConnectionId(tx)});
    std::this_thread::sleep_for(100ms);
    try {
      tx.Exec("INSERT INTO classes (rk_id) VALUES (2)");
      FAIL() << "statement on a killed transaction succeeded";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsConnectionError()) << e.what();
    }
  }
  // A count of 0 shows rk_id 1 was never committed and that db hands out a working connection
  // again.
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 0);
}

TEST_F(DbConnTest, StatementOnADeadIdleConnectionIsRetriedOnce) {
  DB db(DatabaseConfig(2));
  DB admin(DatabaseConfig(1));
  // The destructor turns the hook back off even when an assertion fails, so later tests keep the
  // idle check.
  struct Restore {
    ~Restore() { testhooks::SkipIdleCheck(false); }
  } restore;
  testhooks::SkipIdleCheck(true);  // the failure shows only when the statement runs

  const std::int64_t first = ConnectionId(db);
  admin.Exec("KILL ?", {first});
  std::this_thread::sleep_for(100ms);
  db.Exec("INSERT INTO classes (rk_id) VALUES (1)");  // retried on a new connection, applied once
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 1);

  // Begin replaces a dead connection the same way; nothing has run yet.
  admin.Exec("KILL ?", {ConnectionId(db)});
  std::this_thread::sleep_for(100ms);
  {
    // The killed connection is the only idle one left, so Begin has to detect and replace it
    // before the INSERT.
    Tx tx = db.Begin();
    tx.Exec("INSERT INTO classes (rk_id) VALUES (2)");
    tx.Commit();
  }
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 2);
}

TEST_F(DbConnTest, ManyThreadsShareThePool) {
  DB db(DatabaseConfig(4));
  db.Exec("INSERT INTO classes (rk_id, student_count) VALUES (1, 0)");
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          // Every fourth round (i = 3, 7, ...) runs a transaction, which is 10 of the 40 rounds
          // per thread.
          if (i % 4 == 3) {
            Transaction(db, [&](Tx& tx) {
              tx.Exec("UPDATE classes SET student_count = student_count + 1 WHERE rk_id = ?", {1});
              // 1000 + t*40 + i is unique for each thread and round, since t*40 + i covers 0..639
              // without repeats.
              tx.Exec("INSERT INTO classes (rk_id, name) VALUES (?, ?)", {1000 + t * kRounds + i, "t"});
            });
          } else {
            db.Exec("UPDATE classes SET student_count = student_count + 1 WHERE rk_id = ?", {1});
            // Each thread and round echoes its own number, so a reply routed to the wrong caller
            // would count as a failure.
            auto r = db.QueryRow("SELECT ? + 0", {t * 1000 + i});
            if (!r || r->Int(0) != t * 1000 + i) ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every round, transactional or not, adds one: 16 * 40 = 640.
  EXPECT_EQ(db.QueryRow("SELECT student_count FROM classes WHERE rk_id = 1")->Int(0), kThreads * kRounds);
  // The seed row plus one insert per transactional round: 1 + 16*40/4 = 161.
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM classes")->Int(0), 1 + kThreads * kRounds / 4);
}

// A TCP port on 127.0.0.1 where nothing listens.
std::string DeadPort() {
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The socket
  // is closed without ever listening, so connecting there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

TEST(ConnectDB, CreatesTheDatabaseAndReportsFailures) {
  if (!tolvane::testsupport::HaveTestDb()) GTEST_SKIP() << "TEST_DB_HOST is not set";
  Config c = TestServerConfig();
  const std::string name = TestDbName() + "_connect";
  std::vector<std::string> lines;
  // Captures log lines in a local vector. The sink is cleared on both the exception and normal
  // paths so that nothing writes into lines after it is gone.
  log::SetSinkForTesting([&](const std::string& l) { lines.push_back(l); });
  std::unique_ptr<DB> db;
  try {
    // The test name says ConnectDB creates the database if it is missing; the checks below confirm
    // it has utf8mb4 defaults and is the session's current database.
    db = ConnectDB(c.host, c.port, c.user, c.password, name, 2);
  } catch (...) {
    log::SetSinkForTesting(nullptr);
    throw;
  }
  log::SetSinkForTesting(nullptr);
  // A successful connect logs exactly one line, naming the database.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Successfully connected to MySQL database: " + name + "\n"), std::string::npos);
  auto schema = db->QueryRow(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME, DATABASE() FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME = DATABASE()");
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->Str(0), "utf8mb4");
  EXPECT_EQ(schema->Str(1), "utf8mb4_unicode_ci");
  EXPECT_EQ(schema->Str(2), name);
  auto session = db->QueryRow("SELECT @@character_set_connection, @@collation_connection");
  EXPECT_EQ(session->Str(0), "utf8mb4");
  EXPECT_EQ(session->Str(1), "utf8mb4_unicode_ci");
  // QuoteIdent wraps the name so it is used as an identifier in the DROP.
  db->Exec("DROP DATABASE " + QuoteIdent(name));

  // Returns the Error text, or "(no error)" if ConnectDB did not throw.
  auto failure = [&](const std::string& port, const std::string& db_name) -> std::string {
    try {
      ConnectDB(c.host, port, c.user, c.password, db_name);
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  };
  std::string unreachable = failure(DeadPort(), "x");
  EXPECT_EQ(unreachable.rfind("failed to connect to MySQL server: Error 2002 (HY000): Can't connect to server on", 0), 0u)
      << unreachable;
  // The 70-character name is longer than the server allows for a database name, so creation fails
  // with error 1102.
  std::string bad_name = failure(c.port, std::string(70, 'n'));
  EXPECT_EQ(bad_name.rfind("failed to create database: Error 1102 (42000): Incorrect database name", 0), 0u)
      << bad_name;
}

}  // namespace
}  // namespace tolvane::db
