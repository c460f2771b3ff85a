// The record layer: each record declares its table and columns once, and from
// that one declaration come the DDL, the migration diff, row mapping,
// insert / save / chosen-column updates, and the JSON form.
//
//   const db::Table<GuideLink>& GuideLink::Meta() {
//     using namespace db::col;
//     static const auto t = db::Table<GuideLink>("guide_links")
//         .Col(&GuideLink::id, "id", Id(), "id")
//         .Col(&GuideLink::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
//         .Col(&GuideLink::title, "title", Varchar(512).NotNull(), "title")
//         .Done();
//     return t;
//   }
//
// Queries keep their SQL visible:
//   auto rows = db::From<GuideLink>(db).Where("title LIKE ?", {"%x%"}).Order("id DESC").Find();
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/db.h"
#include "util/timefmt.h"

namespace tolvane::db {

using ojson = nlohmann::ordered_json;

enum class ColType { Id, BigInt, BigIntUnsigned, Varchar, Text, Bool, DateTime };
enum class AutoTime { None, Create, Update };

struct IndexPart {
  std::string name;  // empty until Done(): then "idx_<table>_<column>"
  bool unique = false;
  int position = 1;  // 1-based position within a composite index
};

// The stored shape of one column.
struct ColumnSpec {
  std::string name;
  ColType type = ColType::BigInt;
  int size = 0;  // varchar length
  bool not_null = false;
  bool primary_key = false;
  bool auto_increment = false;
  std::optional<std::string> default_sql;  // SQL literal: "0", "1", "'main'"
  std::vector<IndexPart> indexes;
  AutoTime auto_time = AutoTime::None;

  // Chainable modifiers.
  ColumnSpec& NotNull() { not_null = true; return *this; }
  ColumnSpec& PrimaryKey() { primary_key = true; not_null = true; return *this; }
  ColumnSpec& Default(std::string sql) { default_sql = std::move(sql); return *this; }
  ColumnSpec& Index(std::string idx = "", int pos = 1) { indexes.push_back({std::move(idx), false, pos}); return *this; }
  ColumnSpec& Unique(std::string idx = "", int pos = 1) { indexes.push_back({std::move(idx), true, pos}); return *this; }
  ColumnSpec& AutoCreate() { auto_time = AutoTime::Create; return *this; }
  ColumnSpec& AutoUpdate() { auto_time = AutoTime::Update; return *this; }
};

// SQL type text of a column as written in DDL ("bigint unsigned", "varchar(255)", ...).
std::string SqlTypeOf(const ColumnSpec& c);
// Full column definition for CREATE / ADD / MODIFY (without the name).
std::string ColumnDefinition(const ColumnSpec& c);

namespace col {
inline ColumnSpec Id() {
  ColumnSpec c;
  c.type = ColType::Id;
  c.primary_key = true;
  c.not_null = true;
  c.auto_increment = true;
  return c;
}
inline ColumnSpec BigInt() { ColumnSpec c; c.type = ColType::BigInt; return c; }
inline ColumnSpec BigIntUnsigned() { ColumnSpec c; c.type = ColType::BigIntUnsigned; return c; }
inline ColumnSpec Varchar(int n) { ColumnSpec c; c.type = ColType::Varchar; c.size = n; return c; }
inline ColumnSpec Text() { ColumnSpec c; c.type = ColType::Text; return c; }
inline ColumnSpec Bool() { ColumnSpec c; c.type = ColType::Bool; return c; }
inline ColumnSpec DateTime() { ColumnSpec c; c.type = ColType::DateTime; return c; }
}  // namespace col

// JSON options of a column.
enum JsonOpt { Plain = 0, OmitEmpty = 1, Hidden = 2 };

// A whole table, type-erased: what the migration needs.
struct IndexSpec {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // in index order
};
struct TableSchema {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<std::string> primary_key;
  std::vector<IndexSpec> indexes;  // secondary indexes, not the primary key
  std::string CreateSQL() const;
};

namespace detail {
template <class M> struct is_optional : std::false_type {};
template <class M> struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
Value ToValue(const M& v) {
  if constexpr (is_optional<M>::value) {
    if (!v) return std::monostate{};
    return ToValue(*v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return v;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<M, Time>) {
    return v;
  } else if constexpr (std::is_unsigned_v<M>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<std::int64_t>(v);
  } else {
    static_assert(std::is_same_v<M, double>, "unsupported column type");
    return v;
  }
}

template <class M>
void FromRow(M& out, const Row& r, size_t i) {
  if constexpr (is_optional<M>::value) {
    using E = typename M::value_type;
    if (r.IsNull(i)) {
      out.reset();
    } else {
      E e{};
      FromRow(e, r, i);
      out = std::move(e);
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    out = r.Bool(i);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = r.Str(i);
  } else if constexpr (std::is_same_v<M, Time>) {
    out = r.TimeAt(i);
  } else if constexpr (std::is_unsigned_v<M>) {
    out = static_cast<M>(r.Uint(i));
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<M>(r.Int(i));
  } else {
    out = r.Double(i);
  }
}

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (is_optional<M>::value) {
    return !v.has_value() || IsEmpty(*v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, Time>) {
    return timefmt::IsZero(v);
  } else {
    return v == M{};
  }
}

template <class M>
ojson ToJson(const M& v) {
  if constexpr (is_optional<M>::value) {
    if (!v) return nullptr;
    return ToJson(*v);
  } else if constexpr (std::is_same_v<M, Time>) {
    return timefmt::RFC3339(v);
  } else {
    return v;
  }
}
}  // namespace detail

template <class T>
class Table {
 public:
  struct Column {
    ColumnSpec def;
    std::function<Value(const T&)> get;
    std::function<void(T&, const Row&, size_t)> set;
    std::function<void(T&, Time)> set_time;  // for automatic timestamps
    std::function<bool(const T&)> is_zero;    // for automatic timestamps and ids
    std::function<void(T&, std::uint64_t)> set_id;
  };
  struct JsonField {
    std::string key;
    int opts = Plain;
    std::function<bool(const T&)> empty;
    std::function<ojson(const T&)> value;
  };

  explicit Table(std::string name) : name_(std::move(name)) {}

  // A stored column with its JSON key (empty key or Hidden: never in JSON).
  template <class M>
  Table&& Col(M T::*member, std::string name, ColumnSpec def, std::string json_key, int json_opts = Plain) && {
    def.name = std::move(name);
    Column c;
    c.def = std::move(def);
    c.get = [member](const T& r) { return detail::ToValue(r.*member); };
    c.set = [member](T& r, const Row& row, size_t i) { detail::FromRow(r.*member, row, i); };
    c.is_zero = [member](const T& r) { return detail::IsEmpty(r.*member); };
    if constexpr (std::is_same_v<M, Time>) {
      c.set_time = [member](T& r, Time t) { r.*member = t; };
    } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
      c.set_time = [member](T& r, Time t) { r.*member = t; };
    }
    if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      c.set_id = [member](T& r, std::uint64_t id) { r.*member = static_cast<M>(id); };
    }
    columns_.push_back(std::move(c));
    if (!json_key.empty() && !(json_opts & Hidden)) AddJson(member, std::move(json_key), json_opts);
    return std::move(*this);
  }

  // A JSON-only key that is not stored (filled in by handlers).
  template <class M>
  Table&& JsonOnly(M T::*member, std::string json_key, int json_opts = Plain) && {
    AddJson(member, std::move(json_key), json_opts);
    return std::move(*this);
  }

  // Finishes the declaration: names unnamed indexes "idx_<table>_<column>".
  Table&& Done() && {
    for (auto& c : columns_)
      for (auto& ix : c.def.indexes)
        if (ix.name.empty()) ix.name = "idx_" + name_ + "_" + c.def.name;
    BuildSchema();
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<JsonField>& json_fields() const { return json_; }
  const TableSchema& schema() const { return schema_; }
  // "`id`, `created_at`, ..." in declared order, for SELECT lists.
  const std::string& select_list() const { return select_list_; }
  // Column index by name, or -1.
  int IndexOf(std::string_view col) const {
    for (size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].def.name == col) return static_cast<int>(i);
    return -1;
  }

 private:
  template <class M>
  void AddJson(M T::*member, std::string key, int opts) {
    JsonField f;
    f.key = std::move(key);
    f.opts = opts;
    f.empty = [member](const T& r) { return detail::IsEmpty(r.*member); };
    f.value = [member](const T& r) { return detail::ToJson(r.*member); };
    json_.push_back(std::move(f));
  }

  void BuildSchema() {
    schema_.name = name_;
    schema_.columns.clear();
    schema_.primary_key.clear();
    schema_.indexes.clear();
    select_list_.clear();
    for (const auto& c : columns_) {
      schema_.columns.push_back(c.def);
      if (c.def.primary_key) schema_.primary_key.push_back(c.def.name);
      if (!select_list_.empty()) select_list_ += ", ";
      select_list_ += QuoteIdent(c.def.name);
      for (const auto& ix : c.def.indexes) {
        IndexSpec* found = nullptr;
        for (auto& s : schema_.indexes)
          if (s.name == ix.name) found = &s;
        if (!found) {
          schema_.indexes.push_back(IndexSpec{ix.name, ix.unique, {}});
          found = &schema_.indexes.back();
        }
        if (static_cast<int>(found->columns.size()) < ix.position) found->columns.resize(ix.position);
        found->columns[ix.position - 1] = c.def.name;
      }
    }
  }

  std::string name_;
  std::vector<Column> columns_;
  std::vector<JsonField> json_;
  TableSchema schema_;
  std::string select_list_;
};

// ---- JSON forms ----

template <class T>
ojson ToJSON(const T& rec) {
  ojson out = ojson::object();
  for (const auto& f : T::Meta().json_fields()) {
    if ((f.opts & OmitEmpty) && f.empty(rec)) continue;
    out[f.key] = f.value(rec);
  }
  return out;
}

template <class T>
ojson ToJSON(const std::vector<T>& recs) {
  ojson out = ojson::array();
  for (const auto& r : recs) out.push_back(ToJSON(r));
  return out;
}

// ---- row mapping ----

// Maps a row selected with Table::select_list() (same order) to a record.
template <class T>
T FromRow(const Row& row) {
  T rec{};
  const auto& cols = T::Meta().columns();
  for (size_t i = 0; i < cols.size() && i < row.size(); ++i) cols[i].set(rec, row, i);
  return rec;
}

// ---- writes ----

// Inserts rec. Automatic created_at / updated_at that are zero get now
// (in whole milliseconds); an auto-increment id that is 0 is left to the
// server and written back into rec. Every other column is written as the
// record holds it: a column default applies only through the record's member
// initializer, never in place of a 0, false or "" that the caller set.
template <class T>
void Insert(Executor& ex, T& rec) {
  const auto& meta = T::Meta();
  Time now = timefmt::TruncateToMillis(clock::Now());
  std::string cols, marks;
  Params params;
  for (const auto& c : meta.columns()) {
    if (c.def.auto_time != AutoTime::None && c.set_time && c.is_zero(rec)) c.set_time(rec, now);
    if (c.def.auto_increment && c.is_zero(rec)) continue;
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += QuoteIdent(c.def.name);
    marks += "?";
    params.emplace_back(c.get(rec));
  }
  std::string sql = "INSERT INTO " + QuoteIdent(meta.name()) + " (" + cols + ") VALUES (" + marks + ")";
  ExecResult r = ex.Exec(sql, params);
  for (const auto& c : meta.columns())
    if (c.def.auto_increment && c.is_zero(rec) && c.set_id) c.set_id(rec, r.last_insert_id);
}

// Inserts recs with one multi-row statement (nothing happens for an empty
// list; callers keep batches to a few hundred rows). Automatic times are
// filled as in Insert. With update_on_duplicate, a row whose primary or
// unique key already exists takes only those columns from the new values,
// plus the automatic updated_at: "ON DUPLICATE KEY UPDATE `c` = VALUES(`c`)".
// Without it, auto-increment ids that were 0 are written back (one
// multi-row INSERT gets consecutive ids under InnoDB's default
// innodb_autoinc_lock_mode of 1).
template <class T>
ExecResult InsertMany(Executor& ex, std::vector<T>& recs,
                      std::initializer_list<std::string_view> update_on_duplicate = {}) {
  if (recs.empty()) return {};
  const auto& meta = T::Meta();
  Time now = timefmt::TruncateToMillis(clock::Now());
  // An auto-increment column is left out when every record leaves it to the server.
  std::vector<const typename Table<T>::Column*> cols;
  bool ids_from_server = false;
  for (const auto& c : meta.columns()) {
    if (c.def.auto_increment) {
      bool all_zero = true;
      for (const T& r : recs) all_zero = all_zero && c.is_zero(r);
      if (all_zero) {
        ids_from_server = true;
        continue;
      }
    }
    cols.push_back(&c);
  }
  std::string sql = "INSERT INTO " + QuoteIdent(meta.name()) + " (";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(cols[i]->def.name);
  sql += ") VALUES ";
  std::string marks = "(";
  for (size_t i = 0; i < cols.size(); ++i) marks += i ? ", ?" : "?";
  marks += ")";
  Params params;
  params.reserve(recs.size() * cols.size());
  for (size_t r = 0; r < recs.size(); ++r) {
    sql += r ? ", " + marks : marks;
    for (const auto* c : cols) {
      if (c->def.auto_time != AutoTime::None && c->set_time && c->is_zero(recs[r])) c->set_time(recs[r], now);
      params.emplace_back(c->get(recs[r]));
    }
  }
  if (update_on_duplicate.size() > 0) {
    std::string upd;
    for (const auto& c : meta.columns()) {
      bool chosen = c.def.auto_time == AutoTime::Update;
      for (auto n : update_on_duplicate) chosen = chosen || n == c.def.name;
      if (!chosen) continue;
      if (!upd.empty()) upd += ", ";
      upd += QuoteIdent(c.def.name) + " = VALUES(" + QuoteIdent(c.def.name) + ")";
    }
    sql += " ON DUPLICATE KEY UPDATE " + upd;
  }
  ExecResult res = ex.Exec(sql, params);
  if (ids_from_server && update_on_duplicate.size() == 0) {
    for (const auto& c : meta.columns()) {
      if (!c.def.auto_increment || !c.set_id) continue;
      for (size_t r = 0; r < recs.size(); ++r) c.set_id(recs[r], res.last_insert_id + r);
    }
  }
  return res;
}

namespace detail {
template <class T>
std::pair<std::string, Params> WherePrimaryKey(const T& rec) {
  std::string where;
  Params params;
  for (const auto& c : T::Meta().columns()) {
    if (!c.def.primary_key) continue;
    if (!where.empty()) where += " AND ";
    where += QuoteIdent(c.def.name) + " = ?";
    params.emplace_back(c.get(rec));
  }
  return {where, params};
}

template <class T>
ExecResult UpdateWhere(Executor& ex, T& rec, const std::function<bool(const ColumnSpec&)>& pick) {
  const auto& meta = T::Meta();
  Time now = timefmt::TruncateToMillis(clock::Now());
  std::string set;
  Params params;
  for (const auto& c : meta.columns()) {
    if (c.def.primary_key) continue;
    bool chosen = pick(c.def);
    if (c.def.auto_time == AutoTime::Update && c.set_time) {
      c.set_time(rec, now);
      chosen = true;
    }
    if (!chosen) continue;
    if (!set.empty()) set += ", ";
    set += QuoteIdent(c.def.name) + " = ?";
    params.emplace_back(c.get(rec));
  }
  if (set.empty()) return {};  // a table of key columns only: nothing to write
  auto [where, wparams] = WherePrimaryKey(rec);
  for (auto& p : wparams) params.push_back(std::move(p));
  return ex.Exec("UPDATE " + QuoteIdent(meta.name()) + " SET " + set + " WHERE " + where, params);
}
}  // namespace detail

// Writes the whole row back by its primary key; updated_at becomes now.
// A row that does not exist is not created (affected_rows is 0), and a record
// of key columns only has nothing to write.
template <class T>
ExecResult Save(Executor& ex, T& rec) {
  return detail::UpdateWhere(ex, rec, [](const ColumnSpec&) { return true; });
}

// Writes only the named columns (and updated_at, which becomes now).
template <class T>
ExecResult UpdateColumns(Executor& ex, T& rec, std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> list(names);
  return detail::UpdateWhere(ex, rec, [&](const ColumnSpec& c) {
    for (auto n : list)
      if (n == c.name) return true;
    return false;
  });
}

// ---- query builder ----

template <class T>
class QueryBuilder {
 public:
  explicit QueryBuilder(Executor& ex) : ex_(ex) {}

  // Conditions are joined with AND, each in parentheses.
  QueryBuilder& Where(std::string cond, Params params = {}) {
    if (!where_.empty()) where_ += " AND ";
    where_ += "(" + cond + ")";
    for (auto& p : params) params_.push_back(std::move(p));
    return *this;
  }
  QueryBuilder& Order(std::string order) {
    order_ = std::move(order);
    return *this;
  }
  QueryBuilder& Limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }
  QueryBuilder& Offset(std::int64_t n) {
    offset_ = n;
    return *this;
  }

  std::vector<T> Find() {
    std::vector<T> out;
    for (const Row& r : ex_.Query(Sql("SELECT " + T::Meta().select_list()), params_)) out.push_back(FromRow<T>(r));
    return out;
  }
  std::optional<T> First() {
    if (order_.empty()) order_ = FirstPkOrder();
    limit_ = 1;
    auto rows = ex_.Query(Sql("SELECT " + T::Meta().select_list()), params_);
    if (rows.empty()) return std::nullopt;
    return FromRow<T>(rows.front());
  }
  std::int64_t Count() {
    std::string sql = "SELECT COUNT(*) FROM " + QuoteIdent(T::Meta().name());
    if (!where_.empty()) sql += " WHERE " + where_;
    auto row = ex_.QueryRow(sql, params_);
    return row ? row->Int(0) : 0;
  }
  ExecResult Delete() {
    std::string sql = "DELETE FROM " + QuoteIdent(T::Meta().name());
    if (!where_.empty()) sql += " WHERE " + where_;
    return ex_.Exec(sql, params_);
  }

 private:
  std::string FirstPkOrder() const {
    for (const auto& c : T::Meta().columns())
      if (c.def.primary_key) return QuoteIdent(c.def.name) + " ASC";
    return "";
  }
  std::string Sql(std::string head) const {
    std::string sql = std::move(head) + " FROM " + QuoteIdent(T::Meta().name());
    if (!where_.empty()) sql += " WHERE " + where_;
    if (!order_.empty()) sql += " ORDER BY " + order_;
    if (limit_ >= 0) sql += " LIMIT " + std::to_string(limit_);
    if (offset_ > 0) {
      if (limit_ < 0) sql += " LIMIT 18446744073709551615";
      sql += " OFFSET " + std::to_string(offset_);
    }
    return sql;
  }

  Executor& ex_;
  std::string where_;
  Params params_;
  std::string order_;
  std::int64_t limit_ = -1;
  std::int64_t offset_ = 0;
};

template <class T>
QueryBuilder<T> From(Executor& ex) {
  return QueryBuilder<T>(ex);
}

}  // namespace tolvane::db
