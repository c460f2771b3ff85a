/*
 * Turns the declared column and table specs into MySQL DDL text: SqlTypeOf gives a column's SQL
 * type, ColumnDefinition adds nullability, default and auto-increment to it, and CreateSQL joins
 * every column definition, the primary key and the secondary indexes into one CREATE TABLE
 * statement.
 */
#include "db/orm.h"

namespace tolvane::db {

std::string SqlTypeOf(const ColumnSpec& c) {
  switch (c.type) {
    case ColType::Id:
    case ColType::BigIntUnsigned:
      return "bigint unsigned";
    case ColType::BigInt:
      return "bigint";
    case ColType::Varchar:
      return "varchar(" + std::to_string(c.size) + ")";
    case ColType::Text:
      return "text";
    case ColType::Bool:
      return "boolean";
    case ColType::DateTime:
      return "datetime(3)";
  }
  // Reached only when c.type holds a value outside the enum.
  return "bigint";
}

std::string ColumnDefinition(const ColumnSpec& c) {
  std::string out = SqlTypeOf(c);
  // A primary-key column is written NOT NULL even when not_null was left false.
  out += (c.not_null || c.primary_key) ? " NOT NULL" : " NULL";
  // default_sql goes in verbatim, so a string default must already carry its quotes, as in
  // "'main'".
  if (c.default_sql) out += " DEFAULT " + *c.default_sql;
  if (c.auto_increment) out += " AUTO_INCREMENT";
  return out;
}

namespace {
std::string ColumnList(const std::vector<std::string>& cols) {
  std::string out = "(";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += QuoteIdent(cols[i]);
  }
  return out + ")";
}
}  // namespace

std::string TableSchema::CreateSQL() const {
  std::string sql = "CREATE TABLE " + QuoteIdent(name) + " (";
  bool first = true;
  // Puts ", " before every part but the first: columns a and b with key a give "`a` ..., `b` ...,
  // PRIMARY KEY (`a`)".
  auto part = [&](const std::string& s) {
    if (!first) sql += ", ";
    first = false;
    sql += s;
  };
  for (const auto& c : columns) part(QuoteIdent(c.name) + " " + ColumnDefinition(c));
  // An empty primary_key writes no PRIMARY KEY clause at all.
  if (!primary_key.empty()) part("PRIMARY KEY " + ColumnList(primary_key));
  for (const auto& ix : indexes)
    part(std::string(ix.unique ? "UNIQUE INDEX " : "INDEX ") + QuoteIdent(ix.name) + " " + ColumnList(ix.columns));
  sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
  return sql;
}

}  // namespace tolvane::db
