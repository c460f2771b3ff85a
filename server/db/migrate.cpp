#include "db/migrate.h"

#include <algorithm>
#include <map>
#include <set>

#include "db/orm.h"
#include "models/models.h"
#include "util/log.h"
#include "util/unicode.h"

namespace tolvane::db {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- the current schema, read once ----

struct ColumnInfo {
  std::string type;                // COLUMN_TYPE as reported
  bool nullable = true;
  std::optional<std::string> def;  // COLUMN_DEFAULT as reported
  bool auto_increment = false;
};

struct TableInfo {
  std::map<std::string, ColumnInfo> columns;  // by lower-case name
  std::set<std::string> indexes;              // lower-case names, PRIMARY included
  const ColumnInfo* Column(std::string_view name) const {
    auto it = columns.find(Lower(name));
    return it == columns.end() ? nullptr : &it->second;
  }
  bool HasColumn(std::string_view name) const { return Column(name) != nullptr; }
};

using Snapshot = std::map<std::string, TableInfo>;  // by table name as stored

Snapshot ReadSnapshot(DB& db) {
  Snapshot snap;
  for (const Row& r : db.Query("SELECT TABLE_NAME FROM information_schema.TABLES "
                               "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'"))
    snap[r.Str(0)];
  for (const Row& r : db.Query("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA "
                               "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()")) {
    auto it = snap.find(r.Str(0));
    if (it == snap.end()) continue;  // a view
    ColumnInfo c;
    c.type = r.Str(2);
    c.nullable = r.Str(3) == "YES";
    c.def = r.OptStr(4);
    c.auto_increment = Lower(r.Str(5)).find("auto_increment") != std::string::npos;
    it->second.columns[Lower(r.Str(1))] = std::move(c);
  }
  for (const Row& r : db.Query("SELECT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
                               "WHERE TABLE_SCHEMA = DATABASE()")) {
    auto it = snap.find(r.Str(0));
    if (it != snap.end()) it->second.indexes.insert(Lower(r.Str(1)));
  }
  return snap;
}

// Column types compared in one form: MariaDB reports display widths
// ("bigint(20) unsigned") and booleans as tinyint(1).
std::string NormalizeType(std::string_view t) {
  std::string s = Lower(t);
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out == "boolean" || out == "bool") return "tinyint(1)";
  for (const char* name : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
    std::string prefix = std::string(name) + "(";
    if (out.rfind(prefix, 0) != 0) continue;
    size_t close = out.find(')', prefix.size());
    if (close == std::string::npos) break;
    if (std::string_view(name) == "tinyint" && out.compare(prefix.size(), close - prefix.size(), "1") == 0) break;
    out.erase(std::string(name).size(), close + 1 - std::string(name).size());
    break;
  }
  return out;
}

// COLUMN_DEFAULT holds SQL NULL for "no default" and the text NULL for an
// explicit DEFAULT NULL; both mean the same here.
std::optional<std::string> NormalizeDefault(const std::optional<std::string>& d) {
  if (!d || *d == "NULL") return std::nullopt;
  return d;
}

bool ColumnDiffers(const ColumnSpec& want, const ColumnInfo& have) {
  if (NormalizeType(SqlTypeOf(want)) != NormalizeType(have.type)) return true;
  if ((want.not_null || want.primary_key) == have.nullable) return true;
  if (NormalizeDefault(want.default_sql) != NormalizeDefault(have.def)) return true;
  if (want.auto_increment != have.auto_increment) return true;
  return false;
}

std::string IndexColumns(const std::vector<std::string>& cols) {
  std::string out = "(";
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? ", " : "") + QuoteIdent(cols[i]);
  return out + ")";
}

// The DDL that brings one table to its declaration, in order.
std::vector<std::string> PlanTable(const TableSchema& t, const TableInfo* have) {
  if (!have) return {t.CreateSQL()};
  std::vector<std::string> out;
  const std::string table = QuoteIdent(t.name);
  for (const ColumnSpec& c : t.columns) {
    const ColumnInfo* info = have->Column(c.name);
    if (!info) {
      std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + QuoteIdent(c.name) + " " + ColumnDefinition(c);
      // An auto-increment column must be a key from the start.
      if (c.auto_increment && !have->indexes.count("primary")) sql += ", ADD PRIMARY KEY (" + QuoteIdent(c.name) + ")";
      out.push_back(std::move(sql));
    } else if (ColumnDiffers(c, *info)) {
      out.push_back("ALTER TABLE " + table + " MODIFY COLUMN " + QuoteIdent(c.name) + " " + ColumnDefinition(c));
    }
  }
  for (const IndexSpec& ix : t.indexes) {
    if (have->indexes.count(Lower(ix.name))) continue;
    out.push_back(std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + QuoteIdent(ix.name) + " ON " +
                  table + " " + IndexColumns(ix.columns));
  }
  return out;
}

// ---- process names of the legacy application table ----

// The pool key of a process name: surrounding white space removed, lower
// case, both in the Unicode sense. The blocked-application report computes
// its keys with the same function, so folded rows and new reports meet.
std::string ProcessKey(std::string_view name) { return util::FoldKey(name); }

void FoldDiscoveredApps(DB& db, const TableInfo& legacy) {
  // Columns the legacy table lacks read as empty or 0.
  auto col = [&](const char* name, const char* missing) {
    return legacy.HasColumn(name) ? QuoteIdent(name) : std::string(missing);
  };
  const std::string sql = "SELECT " + col("process_name", "''") + ", " + col("window_title", "''") + ", " +
                          col("keyword", "''") + ", " + col("hit_count", "0") + ", " + col("last_seen_at", "NULL") +
                          ", " + col("student_rk_id", "0") + ", " + col("class_rk_id", "0") + " FROM `discovered_apps`";
  std::vector<Row> rows;
  try {
    rows = db.Query(sql);
  } catch (const Error&) {
    return;  // unreadable: the table stays for a later start
  }
  for (const Row& r : rows) {
    const std::string name = r.Str(0);
    const std::string key = ProcessKey(name);
    if (key.empty()) continue;
    std::string keyword = r.Str(2);
    if (keyword.empty()) {
      keyword = key;
      if (keyword.size() >= 4 && keyword.compare(keyword.size() - 4, 4, ".exe") == 0)
        keyword.resize(keyword.size() - 4);
    }
    const Time seen = r.TimeAt(4);
    try {
      auto found = From<models::AppPoolEntry>(db).Where("process_key = ?", {key}).Order("id ASC").First();
      if (!found) {
        models::AppPoolEntry e;
        e.process_name = name;
        e.process_key = key;
        e.window_title = r.Str(1);
        e.keyword = keyword;
        e.hit_count = r.Int(3);
        e.last_seen_at = seen;
        e.last_student_rk_id = r.Int(5);
        e.last_class_rk_id = r.Int(6);
        Insert(db, e);
      } else {
        models::AppPoolEntry& e = *found;
        e.hit_count += r.Int(3);
        if (seen > e.last_seen_at) {
          e.last_seen_at = seen;
          e.window_title = r.Str(1);
          e.process_name = name;
          e.last_student_rk_id = r.Int(5);
          e.last_class_rk_id = r.Int(6);
        }
        Save(db, e);
      }
    } catch (const Error&) {
      // This row is left out; the others still move.
    }
  }
  db.Exec("DROP TABLE `discovered_apps`");
}

}  // namespace

void AutoMigrate(DB& db) {
  log::Line("Running AutoMigrate...");
  Snapshot snap = ReadSnapshot(db);

  // Wi-Fi tables of the SSID-only layout are dropped and recreated below.
  if (auto it = snap.find("accepted_wifis");
      it != snap.end() && (!it->second.HasColumn("id") || !it->second.HasColumn("bssid_key"))) {
    log::Line("Dropping legacy accepted_wifis (SSID-only schema) — will recreate with BSSID...");
    db.Exec("DROP TABLE `accepted_wifis`");
    snap.erase(it);
  }
  if (auto it = snap.find("wifi_pool"); it != snap.end() && !it->second.HasColumn("bssid_key")) {
    log::Line("Dropping legacy wifi_pool (SSID-only schema) — will recreate with BSSID...");
    db.Exec("DROP TABLE `wifi_pool`");
    snap.erase(it);
  }

  for (const TableSchema* t : models::AllTables()) {
    auto it = snap.find(t->name);
    for (const std::string& ddl : PlanTable(*t, it == snap.end() ? nullptr : &it->second)) db.Exec(ddl);
  }

  // Wi-Fi rows without a valid address.
  for (const char* table : {"accepted_wifis", "wifi_pool"}) {
    try {
      db.Exec(std::string("DELETE FROM ") + QuoteIdent(table) +
              " WHERE bssid = '' OR bssid_key = '' OR LENGTH(bssid_key) <> 12");
    } catch (const Error&) {
    }
  }

  if (auto it = snap.find("discovered_apps"); it != snap.end()) FoldDiscoveredApps(db, it->second);
}

}  // namespace tolvane::db
