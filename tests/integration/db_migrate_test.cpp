// AutoMigrate against real, throwaway databases: the schema it builds, what
// it changes in an existing one, and the legacy conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "db/migrate.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/test_db.h"
#include "util/log.h"

namespace tolvane::db {
namespace {

using namespace std::chrono;
using tolvane::testsupport::TestServerConfig;

// An empty database of its own, dropped at the end of the test.
class ScratchDb {
 public:
  // The name joins the process id with a per-process counter, so parallel test processes and
  // several ScratchDb objects in one test (the wifi test makes three in a row) each get a distinct
  // database.
  ScratchDb() : server_(TestServerConfig()) {
    static std::atomic<int> n{0};
    name_ = "tolvane_test_" + std::to_string(::getpid()) + "_mig" + std::to_string(++n);
    // A database of the same name left over from an earlier run is dropped first, so each test
    // starts from an empty database.
    server_.Exec("DROP DATABASE IF EXISTS " + QuoteIdent(name_));
    // This default character set and collation match what ExpectDeclaredSchema checks each table
    // for.
    server_.Exec("CREATE DATABASE " + QuoteIdent(name_) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    Config c = TestServerConfig();
    c.database = name_;
    c.pool_size = 2;
    db_ = std::make_unique<DB>(c);
  }
  ~ScratchDb() {
    // The pool on the scratch database is closed before the drop, so none of its connections stays
    // open on the database being removed.
    db_.reset();
    // A destructor must not throw, so a failed drop is swallowed and the database is left behind.
    try {
      server_.Exec("DROP DATABASE IF EXISTS " + QuoteIdent(name_));
    } catch (const std::exception&) {
    }
  }
  DB& db() { return *db_; }

  // Runs AutoMigrate and returns its log lines without the time prefix.
  std::vector<std::string> Migrate() {
    std::vector<std::string> lines;
    // This assumes each log line carries a 20-character time prefix and one trailing character,
    // and it strips both; a shorter line would make substr throw.
    log::SetSinkForTesting([&](const std::string& l) { lines.push_back(l.substr(20, l.size() - 21)); });
    try {
      AutoMigrate(*db_);
    } catch (...) {
      // The sink is removed before rethrowing, so it never outlives the local vector it writes
      // into.
      log::SetSinkForTesting(nullptr);
      throw;
    }
    log::SetSinkForTesting(nullptr);
    return lines;
  }

  // Schema statements the server has run so far (all sessions).
  std::int64_t DdlCount() {
    std::int64_t n = 0;
    // These counters are server-wide and cumulative, so only the difference between two reads
    // around a migration means anything.
    for (const Row& r : server_.Query("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_create_table', "
                                      "'Com_alter_table', 'Com_create_index', 'Com_drop_table', 'Com_drop_index')"))
      n += r.Int(1);
    return n;
  }

  std::int64_t Count(const std::string& sql) { return db_->QueryRow(sql)->Int(0); }

 private:
  // This connection uses the plain test config and runs the CREATE and DROP DATABASE statements
  // and the global status query; db_ works inside the scratch database.
  DB server_;
  std::string name_;
  std::unique_ptr<DB> db_;
};

class DbMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here needs a live server, so without one configured the test is skipped, not
    // failed.
    if (!tolvane::testsupport::HaveTestDb()) GTEST_SKIP() << "TEST_DB_HOST is not set";
  }
};

// How MariaDB reports a declared column type.
std::string ReportedType(const ColumnSpec& c) {
  // The strings are the text MariaDB returns in information_schema COLUMN_TYPE, display widths
  // included, so they can be compared byte for byte.
  switch (c.type) {
    case ColType::Id:
    case ColType::BigIntUnsigned: return "bigint(20) unsigned";
    case ColType::BigInt: return "bigint(20)";
    case ColType::Varchar: return "varchar(" + std::to_string(c.size) + ")";
    case ColType::Text: return "text";
    case ColType::Bool: return "tinyint(1)";
    case ColType::DateTime: return "datetime(3)";
  }
  // A value outside the switch yields a type no column reports, so the comparison fails visibly.
  return "?";
}

// Every declared table, column and index is in the database as declared.
void ExpectDeclaredSchema(DB& db) {
  for (const TableSchema* t : models::AllTables()) {
    SCOPED_TRACE(t->name);
    auto table = db.QueryRow(
        "SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ?",
        {t->name});
    // An ASSERT here returns from this helper, so a missing table also skips the checks for the
    // tables after it.
    ASSERT_TRUE(table) << "missing table";
    EXPECT_EQ(table->Str(0), "InnoDB");
    EXPECT_EQ(table->Str(1), "utf8mb4_unicode_ci");

    // Columns are keyed by name, so the declared order need not match the table's order.
    std::map<std::string, Row> cols;
    for (Row& r : db.Query("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA "
                           "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                           {t->name}))
      cols[r.Str(0)] = r;
    for (const ColumnSpec& c : t->columns) {
      SCOPED_TRACE(c.name);
      auto it = cols.find(c.name);
      ASSERT_NE(it, cols.end()) << "missing column";
      const Row& r = it->second;
      EXPECT_EQ(r.Str(1), ReportedType(c));
      // Primary key columns are reported NOT NULL even when the spec does not mark them not_null.
      EXPECT_EQ(r.Str(2), (c.not_null || c.primary_key) ? "NO" : "YES");
      // A column with no default comes back as SQL NULL and is compared as the text NULL, as is a
      // spec with no default_sql; string defaults come back quoted, for example 'draft'.
      std::string def = r.IsNull(3) ? "NULL" : r.Str(3);
      EXPECT_EQ(def, c.default_sql.value_or("NULL"));
      EXPECT_EQ(r.Str(4), c.auto_increment ? "auto_increment" : "");
    }

    // Each index name maps to whether it is unique and its columns in SEQ_IN_INDEX order.
    std::map<std::string, std::pair<bool, std::vector<std::string>>> indexes;
    for (const Row& r : db.Query("SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS "
                                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                                 {t->name})) {
      auto& ix = indexes[r.Str(0)];
      // NON_UNIQUE is 0 for a unique index; it is the same on every row of one index, so
      // overwriting it per row is harmless.
      ix.first = r.Int(1) == 0;
      ix.second.push_back(r.Str(2));
    }
    // Only declared indexes and columns are checked, so undeclared ones in the database do not
    // fail this helper.
    EXPECT_EQ(indexes["PRIMARY"].second, t->primary_key);
    for (const IndexSpec& want : t->indexes) {
      SCOPED_TRACE(want.name);
      auto it = indexes.find(want.name);
      ASSERT_NE(it, indexes.end()) << "missing index";
      EXPECT_EQ(it->second.first, want.unique);
      EXPECT_EQ(it->second.second, want.columns);
    }
  }
}

TEST_F(DbMigrateTest, EmptyDatabaseGetsAllTablesAndASecondRunChangesNothing) {
  ScratchDb s;
  // On an empty database the only log line is the start message; creating tables logs nothing
  // further.
  EXPECT_EQ(s.Migrate(), std::vector<std::string>{"Running AutoMigrate..."});
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"), 27);
  ExpectDeclaredSchema(s.db());

  // A few facts of the schema, stated directly.
  auto column = [&](const char* table, const char* col) {
    return s.db().QueryRow(
        "SELECT COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
        {table, col});
  };
  auto check = [&](const char* table, const char* col, const char* type, const char* nullable, const char* def) {
    auto r = column(table, col);
    ASSERT_TRUE(r) << table << "." << col;
    EXPECT_EQ(r->Str(0), type) << table << "." << col;
    EXPECT_EQ(r->Str(1), nullable) << table << "." << col;
    EXPECT_EQ(r->IsNull(2) ? "NULL" : r->Str(2), def) << table << "." << col;
  };
  // A NOT NULL column with no default reports its default as NULL.
  check("classes", "rk_id", "bigint(20)", "NO", "NULL");
  check("classes", "is_studying", "tinyint(1)", "YES", "0");
  check("class_schedules", "period", "bigint(20)", "NO", "1");
  check("app_pool", "hit_count", "bigint(20)", "YES", "1");
  check("exam_rooms", "status", "varchar(16)", "NO", "'draft'");
  check("exam_rooms", "git_branch", "varchar(64)", "YES", "'main'");
  check("staff_github_repos", "publish_mode", "varchar(16)", "NO", "'room'");
  check("staff_accounts", "must_change_password", "tinyint(1)", "NO", "1");
  check("exam_room_students", "assigned_paper_id", "bigint(20) unsigned", "YES", "NULL");
  check("system_settings", "setting_key", "varchar(128)", "NO", "NULL");
  auto index_cols = [&](const char* table, const char* index) {
    std::string out;
    for (const Row& r : s.db().Query("SELECT COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE "
                                     "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ? "
                                     "ORDER BY SEQ_IN_INDEX",
                                     {table, index}))
      out += (out.empty() ? "" : ",") + r.Str(0) + (r.Int(1) ? "" : "!");
    return out;
  };
  EXPECT_EQ(index_cols("class_students", "PRIMARY"), "class_rk_id!,student_rk_id!");
  EXPECT_EQ(index_cols("student_sessions", "idx_student_session"),
            "student_rk_id!,class_rk_id!,session_date!,period!");
  EXPECT_EQ(index_cols("attendance_results", "idx_att_lookup"), "class_rk_id!,session_date!,period!,student_rk_id!");
  EXPECT_EQ(index_cols("chat_messages", "idx_chat_thread"), "staff_id,student_rk_id");
  EXPECT_EQ(index_cols("wifi_pool", "idx_wifi_pool_bssid_key"), "bssid_key!");
  EXPECT_EQ(index_cols("classes", "idx_classes_system_rk_id"), "system_rk_id");

  // A second run on an up-to-date schema must issue no CREATE, ALTER or DROP at all, which the
  // unchanged counter proves.
  const std::int64_t before = s.DdlCount();
  EXPECT_EQ(s.Migrate(), std::vector<std::string>{"Running AutoMigrate..."});
  EXPECT_EQ(s.DdlCount(), before) << "an up-to-date schema got DDL";
}

TEST_F(DbMigrateTest, DriftedColumnsAreRestoredAndUndeclaredOnesKept) {
  ScratchDb s;
  s.Migrate();
  DB& db = s.db();
  // A row is stored before keyword is shrunk, so the restore must keep existing data.
  db.Exec("INSERT INTO app_pool (process_name, process_key, keyword) VALUES ('a.exe', 'a.exe', 'a')");
  db.Exec("ALTER TABLE app_pool MODIFY keyword varchar(50) NOT NULL");               // size
  db.Exec("ALTER TABLE class_schedules MODIFY period bigint NOT NULL DEFAULT 5");    // default
  db.Exec("ALTER TABLE exam_rooms MODIFY status varchar(16) NULL DEFAULT 'draft'");  // nullability
  db.Exec("ALTER TABLE classes MODIFY is_studying tinyint(4) DEFAULT 0");            // type
  db.Exec("ALTER TABLE students MODIFY gender int(11) NULL");                        // type
  db.Exec("ALTER TABLE app_guides MODIFY title varchar(512) NOT NULL DEFAULT ''");   // default added
  // Beyond the changed columns, a declared column and a declared index are removed, and an
  // undeclared column with its own index is added.
  db.Exec("ALTER TABLE guide_links DROP COLUMN url");
  db.Exec("DROP INDEX idx_students_email ON students");
  db.Exec("ALTER TABLE classes ADD COLUMN legacy_note varchar(20) DEFAULT 'x', ADD INDEX idx_legacy_note (legacy_note)");

  // The repairs log nothing beyond the start message.
  EXPECT_EQ(s.Migrate(), std::vector<std::string>{"Running AutoMigrate..."});
  ExpectDeclaredSchema(db);
  // The undeclared column and its index are left in place, not dropped.
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'classes' AND COLUMN_NAME = 'legacy_note'"),
            1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'classes' AND INDEX_NAME = 'idx_legacy_note'"),
            1);
  EXPECT_EQ(db.QueryRow("SELECT keyword FROM app_pool")->Str(0), "a");

  // Once repaired, the schema draws no further DDL on another run.
  const std::int64_t before = s.DdlCount();
  s.Migrate();
  EXPECT_EQ(s.DdlCount(), before) << "the restored schema got DDL again";
}

TEST_F(DbMigrateTest, LegacyWifiTablesAreReplacedAndInvalidRowsPurged) {
  {
    // accepted_wifis without bssid_key goes; wifi_pool with bssid_key stays.
    ScratchDb s;
    DB& db = s.db();
    // This accepted_wifis has no bssid_key, so it is dropped and recreated from the declared
    // schema, losing its row.
    db.Exec("CREATE TABLE accepted_wifis (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, ssid varchar(255))");
    db.Exec("INSERT INTO accepted_wifis (ssid) VALUES ('School')");
    // This wifi_pool already has bssid_key, so it is kept and brought up to date; only its invalid
    // rows are removed.
    db.Exec(
        "CREATE TABLE wifi_pool (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, ssid varchar(255), "
        "bssid varchar(32), bssid_key varchar(32), hit_count bigint)");
    // Of these five rows only 'ok' has both a non-empty bssid and a 12-character bssid_key:
    // 'short' has 11, 'long' has 13, 'nobssid' has an empty bssid and 'nokey' an empty key.
    db.Exec(
        "INSERT INTO wifi_pool (ssid, bssid, bssid_key, hit_count) VALUES "
        "('ok', 'AA:BB:CC:DD:EE:FF', 'aabbccddeeff', 9), ('short', 'AA:BB', 'aabbccddeef', 1), "
        "('long', 'AA:BB', 'aabbccddeeff0', 1), ('nobssid', '', '112233445566', 1), ('nokey', 'AA', '', 1)");
    EXPECT_EQ(s.Migrate(), (std::vector<std::string>{
                               "Running AutoMigrate...",
                               "Dropping legacy accepted_wifis (SSID-only schema) — will recreate with BSSID..."}));
    EXPECT_EQ(s.Count("SELECT COUNT(*) FROM accepted_wifis"), 0);
    auto rows = db.Query("SELECT ssid, hit_count, ssid_key FROM wifi_pool");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Str(0), "ok");
    EXPECT_EQ(rows[0].Int(1), 9);
    // The NOT NULL ssid_key column added to the existing table is filled with an empty string on
    // the kept row.
    EXPECT_EQ(rows[0].Str(2), "");  // the added NOT NULL column
    ExpectDeclaredSchema(db);
  }
  {
    // wifi_pool without bssid_key goes; so does accepted_wifis without id.
    ScratchDb s;
    DB& db = s.db();
    // Without bssid_key this wifi_pool is dropped and recreated, so its row is lost.
    db.Exec("CREATE TABLE wifi_pool (ssid varchar(255), hit_count bigint)");
    db.Exec("INSERT INTO wifi_pool VALUES ('old', 3)");
    // This accepted_wifis has bssid_key but no id column, and it is dropped as well.
    db.Exec("CREATE TABLE accepted_wifis (ssid varchar(255), bssid_key varchar(32))");
    // accepted_wifis is checked and logged before wifi_pool.
    EXPECT_EQ(s.Migrate(), (std::vector<std::string>{
                               "Running AutoMigrate...",
                               "Dropping legacy accepted_wifis (SSID-only schema) — will recreate with BSSID...",
                               "Dropping legacy wifi_pool (SSID-only schema) — will recreate with BSSID..."}));
    EXPECT_EQ(s.Count("SELECT COUNT(*) FROM wifi_pool"), 0);
    ExpectDeclaredSchema(db);
  }
  {
    // Purge in current tables too.
    ScratchDb s;
    s.Migrate();
    DB& db = s.db();
    // The purge also runs on tables that already match the schema: 'b' has a 13-character key and
    // 'c' an empty bssid, so only 'a' remains after the next run.
    db.Exec(
        "INSERT INTO accepted_wifis (ssid, ssid_key, bssid, bssid_key) VALUES ('a', 'a', 'AA', 'aabbccddeeff'), "
        "('b', 'b', 'BB', 'aabbccddee01x'), ('c', 'c', '', 'aabbccddee02')");
    s.Migrate();
    EXPECT_EQ(s.Count("SELECT COUNT(*) FROM accepted_wifis"), 1);
  }
}

TEST_F(DbMigrateTest, DiscoveredAppsFoldIntoThePool) {
  ScratchDb s;
  s.Migrate();
  DB& db = s.db();
  const Time t1 = Time(seconds(1714959000));
  const Time t2 = t1 + hours(1);
  // An existing pool row: its keyword must survive.
  db.Exec(
      "INSERT INTO app_pool (process_name, process_key, window_title, keyword, hit_count, last_seen_at, "
      "last_student_rk_id, last_class_rk_id) VALUES ('Code.exe', 'code.exe', 'old', 'vscode', 10, ?, 1, 1)",
      {t1});
  // The legacy table is created only after the first migration, so the next run finds it, folds
  // its rows in and drops it.
  db.Exec(
      "CREATE TABLE discovered_apps (id bigint AUTO_INCREMENT PRIMARY KEY, process_name varchar(255), "
      "window_title text, keyword varchar(100), hit_count bigint, last_seen_at datetime(3), student_rk_id bigint, "
      "class_rk_id bigint)");
  auto add = [&](const char* name, const char* title, const char* keyword, int hits, Time seen, int student,
                 int cls) {
    db.Exec("INSERT INTO discovered_apps (process_name, window_title, keyword, hit_count, last_seen_at, "
            "student_rk_id, class_rk_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {name, title, keyword, hits, seen, student, cls});
  };
  // Rows group under the trimmed, lower-cased process name, so 'Chrome.exe' and ' chrome.exe '
  // share the key chrome.exe: hits add up to 3 + 4 = 7, and the row with the later last_seen_at
  // supplies the name, title, times and ids.
  add("Chrome.exe", "first", "", 3, t1, 11, 21);
  add(" chrome.exe ", "later", "", 4, t2, 12, 22);  // newer: its fields win
  add("   ", "blank", "", 5, t2, 13, 23);           // no key: skipped
  add("Teams.exe", "teams first", "", 1, t1, 14, 24);
  // Both teams rows have the same time, so the first one read supplies the fields, and the hits
  // add up to 1 + 1 = 2.
  add("teams.exe", "teams second", "", 1, t1, 15, 25);  // same time: the first read stays
  // This row merges into the existing code.exe entry: 10 + 5 = 15 hits, the newer name and title
  // win, but the pool's keyword vscode is kept over 'other'.
  add("CODE.EXE", "new title", "other", 5, t2, 16, 26);
  // With no pool row to keep, a non-empty legacy keyword is taken as it is.
  add("Zalo", "chat", "zalo-chat", 2, t1, 17, 27);
  // Dropping the .exe suffix from '.exe' leaves nothing, so its keyword is empty while the row is
  // still kept.
  add(".exe", "odd", "", 1, t1, 18, 28);

  EXPECT_EQ(s.Migrate(), std::vector<std::string>{"Running AutoMigrate..."});
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'discovered_apps'"),
            0);
  std::map<std::string, models::AppPoolEntry> pool;
  for (auto& e : From<models::AppPoolEntry>(db).Find()) pool[e.process_key] = e;
  // Eight legacy rows give five entries: chrome.exe, teams.exe, code.exe, zalo and .exe; the blank
  // name is skipped.
  ASSERT_EQ(pool.size(), 5u);

  const auto& chrome = pool.at("chrome.exe");
  // An empty legacy keyword is derived from the key without its .exe suffix.
  EXPECT_EQ(chrome.keyword, "chrome");
  EXPECT_EQ(chrome.hit_count, 7);
  EXPECT_EQ(chrome.process_name, " chrome.exe ");
  EXPECT_EQ(chrome.window_title, "later");
  EXPECT_EQ(chrome.last_seen_at, t2);
  EXPECT_EQ(chrome.last_student_rk_id, 12);
  EXPECT_EQ(chrome.last_class_rk_id, 22);

  const auto& teams = pool.at("teams.exe");
  EXPECT_EQ(teams.hit_count, 2);
  EXPECT_EQ(teams.process_name, "Teams.exe");
  EXPECT_EQ(teams.window_title, "teams first");
  EXPECT_EQ(teams.last_student_rk_id, 14);

  const auto& code = pool.at("code.exe");
  EXPECT_EQ(code.keyword, "vscode");
  EXPECT_EQ(code.hit_count, 15);
  EXPECT_EQ(code.process_name, "CODE.EXE");
  EXPECT_EQ(code.window_title, "new title");

  EXPECT_EQ(pool.at("zalo").keyword, "zalo-chat");
  EXPECT_EQ(pool.at(".exe").keyword, "");
}

TEST_F(DbMigrateTest, DiscoveredAppsWithFewerColumnsReadMissingOnesAsEmpty) {
  ScratchDb s;
  DB& db = s.db();
  // The legacy table here has only two of the usual columns; each absent one is read as empty,
  // zero or the zero time.
  db.Exec("CREATE TABLE discovered_apps (process_name varchar(255), hit_count int)");
  // Trimming and lower-casing also cover non-ASCII letters, and a name of only tab and newline
  // counts as blank and is skipped.
  db.Exec("INSERT INTO discovered_apps VALUES ('  Ứng Dụng.EXE', 4), ('\t\n', 1)");
  EXPECT_EQ(s.Migrate(), std::vector<std::string>{"Running AutoMigrate..."});
  auto rows = From<models::AppPoolEntry>(db).Find();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].process_key, "ứng dụng.exe");
  EXPECT_EQ(rows[0].keyword, "ứng dụng");
  EXPECT_EQ(rows[0].process_name, "  Ứng Dụng.EXE");
  EXPECT_EQ(rows[0].hit_count, 4);
  EXPECT_EQ(rows[0].window_title, "");
  EXPECT_EQ(rows[0].last_seen_at, Time{});
  EXPECT_EQ(rows[0].last_class_rk_id, 0);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = 'discovered_apps'"),
            0);
}

}  // namespace
}  // namespace tolvane::db
