#include "db/migrate.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/orm.h"
#include "models/models.h"
#include "util/log.h"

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

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as themselves
// with *ok false.
char32_t DecodeUtf8(std::string_view s, size_t& i, bool* ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *ok = true;
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    *ok = false;
    ++i;
    return b0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      *ok = false;
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The pool key of a process name: surrounding white space removed, lower case.
std::string ProcessKey(std::string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  struct Cp {
    char32_t c;
    bool ok;
    size_t from, to;
  };
  std::vector<Cp> cps;
  for (size_t i = 0; i < name.size();) {
    size_t from = i;
    bool ok = true;
    char32_t c = DecodeUtf8(name, i, &ok);
    cps.push_back({c, ok, from, i});
  }
  size_t b = 0, e = cps.size();
  while (b < e && cps[b].ok && IsUnicodeSpace(cps[b].c)) ++b;
  while (e > b && cps[e - 1].ok && IsUnicodeSpace(cps[e - 1].c)) --e;
  std::string out;
  for (size_t k = b; k < e; ++k) {
    const Cp& cp = cps[k];
    if (!cp.ok) {
      out.append(name.substr(cp.from, cp.to - cp.from));
    } else if (cp.c < 0x80) {
      out.push_back(static_cast<char>(std::tolower(static_cast<int>(cp.c))));
    } else {
      char32_t l = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp.c), utf8)) : cp.c;
      EncodeUtf8(l, out);
    }
  }
  return out;
}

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
