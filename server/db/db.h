// The database handle: a pool of MariaDB Connector/C connections running
// prepared statements with typed "?" binding.
//
//   db.Exec("UPDATE classes SET is_studying = ? WHERE rk_id = ?", {true, rkId});
//   for (const db::Row& r : db.Query("SELECT rk_id, name FROM classes WHERE rk_id IN ?",
//                                    {std::vector<std::int64_t>{1, 2, 3}})) { ... r.Int(0) ... }
//
// A parameter holding a list expands its "?" to "(?, ?, ?)" ("(NULL)" for an
// empty list, which matches nothing), so "IN ?" takes a vector.
//
// DATETIME values travel as tolvane::Time in the server's local time zone;
// the zero Time is stored as 0000-00-00 00:00:00 and reads back as Time{}.
//
// Errors are thrown as db::Error; its what() is the server's own text in the
// form "Error 1062 (23000): Duplicate entry 'x' for key 'y'", which handlers
// pass on as the message of their 500 answers.
//
// The pool opens connections on demand, up to Config::pool_size, and hands
// each to one caller at a time; a caller that finds all of them busy waits up
// to Config::acquire_timeout, then gets db::Error ("database connection pool
// exhausted ..."). Every statement is a server-side prepared statement,
// cached per connection by its SQL text, so keep values out of the text and
// in "?" parameters.
//
// Lost connections: a connection that reports a lost link (server restart,
// KILL, wait_timeout) is discarded, and an idle connection is checked before
// it is handed out. A statement that still fails that way as the first use of
// a pooled connection is retried once on a new connection; statements inside
// a transaction are never retried (the transaction is gone with its
// connection, and the caller sees the error).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/clock.h"

namespace tolvane::db {

// A column value or a scalar parameter. monostate is SQL NULL.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, Time>;

// One bound parameter: a scalar Value or a list (for "IN ?").
struct Param {
  Value value;
  std::vector<Value> list;
  bool is_list = false;

  Param(std::nullptr_t) {}
  Param(std::monostate) {}
  Param(bool v) : value(v) {}
  Param(int v) : value(static_cast<std::int64_t>(v)) {}
  Param(long v) : value(static_cast<std::int64_t>(v)) {}
  Param(long long v) : value(static_cast<std::int64_t>(v)) {}
  Param(unsigned v) : value(static_cast<std::uint64_t>(v)) {}
  Param(unsigned long v) : value(static_cast<std::uint64_t>(v)) {}
  Param(unsigned long long v) : value(static_cast<std::uint64_t>(v)) {}
  Param(double v) : value(v) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  Param(Time v) : value(v) {}
  Param(Value v) : value(std::move(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  template <class T>
  Param(const std::vector<T>& v) : is_list(true) {
    list.reserve(v.size());
    // Built in place: moving a temporary variant here trips g++ 12's
    // -Wmaybe-uninitialized.
    for (const auto& e : v) {
      if constexpr (std::is_same_v<T, bool>) list.emplace_back(std::in_place_type<bool>, e);
      else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        list.emplace_back(std::in_place_type<std::int64_t>, e);
      else if constexpr (std::is_integral_v<T>) list.emplace_back(std::in_place_type<std::uint64_t>, e);
      else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        list.emplace_back(std::in_place_type<std::string>, std::string_view(e));
      else list.push_back(Param(e).value);
    }
  }
};
using Params = std::vector<Param>;

class Error : public std::runtime_error {
 public:
  Error(unsigned code, std::string sqlstate, const std::string& message);
  // An error of our own (no server code), for example a pool time-out.
  explicit Error(const std::string& message);
  // Wraps a cause: what() is context followed by the cause's text, and
  // code() / sqlstate() stay those of the cause.
  Error(std::string_view context, const Error& cause);
  unsigned code() const { return code_; }
  const std::string& sqlstate() const { return sqlstate_; }
  bool IsDuplicateKey() const { return code_ == 1062; }
  // The connection failed or was lost (2002, 2003, 2006, 2013, ...).
  bool IsConnectionError() const;

 private:
  unsigned code_ = 0;
  std::string sqlstate_;
};

// One result row. Values are typed by the result's column metadata: integer
// columns give int64 (uint64 when UNSIGNED), FLOAT/DOUBLE give double,
// DATE/DATETIME/TIMESTAMP give Time (0000-00-00 gives Time{}), DECIMAL and
// everything else give string, NULL gives monostate.
//
// Getters convert leniently and never throw for a value of another kind:
//   Int/Uint/Double: from any number, from bool, from integer or decimal text
//     ("42", " 12.50" -> 12); other text, Time and NULL give 0. Uint reads a
//     negative number as 0.
//   Bool: non-zero numbers; text "1"/"true" (any case) or a non-zero number.
//   Str: text as is; numbers in decimal; bool as "1"/"0"; Time as local
//     "YYYY-MM-DD HH:MM:SS[.ffffff]"; NULL as "".
//   TimeAt: Time as is; text "YYYY-MM-DD[ HH:MM:SS[.f]]" read as local time;
//     anything else Time{}.
//   Opt*: nullopt for NULL, else the getter above.
// Out-of-range indexes throw std::out_of_range.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_.at(i); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
  // Position of a column by its name in the result; throws db::Error when missing.
  size_t Index(std::string_view name) const;
  const std::vector<std::string>& names() const { return *names_; }

  std::int64_t Int(size_t i) const;
  std::uint64_t Uint(size_t i) const;
  double Double(size_t i) const;
  bool Bool(size_t i) const;
  std::string Str(size_t i) const;
  Time TimeAt(size_t i) const;
  std::optional<std::int64_t> OptInt(size_t i) const;
  std::optional<std::uint64_t> OptUint(size_t i) const;
  std::optional<std::string> OptStr(size_t i) const;
  std::optional<Time> OptTime(size_t i) const;

  std::int64_t Int(std::string_view n) const { return Int(Index(n)); }
  std::uint64_t Uint(std::string_view n) const { return Uint(Index(n)); }
  double Double(std::string_view n) const { return Double(Index(n)); }
  bool Bool(std::string_view n) const { return Bool(Index(n)); }
  std::string Str(std::string_view n) const { return Str(Index(n)); }
  Time TimeAt(std::string_view n) const { return TimeAt(Index(n)); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct ExecResult {
  // Rows changed, as MySQL counts them: an UPDATE that writes the values a
  // row already has does not count it; INSERT ... ON DUPLICATE KEY UPDATE
  // counts 1 per insert and 2 per changed row.
  std::uint64_t affected_rows = 0;
  // The first id an INSERT generated, or 0.
  std::uint64_t last_insert_id = 0;
};

// Anything that runs statements: the pooled DB (one connection per call) or
// a transaction (its own connection).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual ExecResult Exec(std::string_view sql, const Params& params = {}) = 0;
  virtual std::vector<Row> Query(std::string_view sql, const Params& params = {}) = 0;
  // The first row, or nullopt when there is none.
  std::optional<Row> QueryRow(std::string_view sql, const Params& params = {});
};

struct Config {
  std::string host = "127.0.0.1";
  std::string port = "3306";
  std::string user;
  std::string password;
  std::string database;  // empty: no database selected
  int pool_size = 32;
  // How long a caller waits for a free connection before db::Error.
  std::chrono::milliseconds acquire_timeout{30000};
};

class Conn;  // one Connector/C connection with its statement cache
class Pool;
class Tx;

class DB : public Executor {
 public:
  // Connections are opened on demand; call Ping() to open one now.
  explicit DB(Config cfg);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  ExecResult Exec(std::string_view sql, const Params& params = {}) override;
  std::vector<Row> Query(std::string_view sql, const Params& params = {}) override;

  // Opens (or checks) one connection; throws db::Error when the server is
  // unreachable or refuses the login.
  void Ping();
  // Starts a transaction on a connection of its own.
  Tx Begin();
  const Config& config() const;

 private:
  friend class Tx;
  std::unique_ptr<Pool> pool_;
};

// A transaction on a connection of its own, which rolls back unless committed.
// Commit and Rollback give the connection back to the pool; using the Tx
// after that throws db::Error. One Tx belongs to one thread at a time, and
// the DB must outlive it.
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  ExecResult Exec(std::string_view sql, const Params& params = {}) override;
  std::vector<Row> Query(std::string_view sql, const Params& params = {}) override;
  void Commit();
  void Rollback();

 private:
  friend class DB;
  struct Lease;
  explicit Tx(std::unique_ptr<Lease> lease);
  std::unique_ptr<Lease> lease_;
  bool done_ = false;
};

// Runs fn(tx) in a transaction: committed when fn returns, rolled back when it throws.
template <class F>
auto Transaction(DB& db, F&& fn) -> decltype(fn(std::declval<Tx&>())) {
  Tx tx = db.Begin();
  if constexpr (std::is_void_v<decltype(fn(tx))>) {
    fn(tx);
    tx.Commit();
  } else {
    auto result = fn(tx);
    tx.Commit();
    return result;
  }
}

// Quotes an identifier with backticks (a backtick inside is doubled).
std::string QuoteIdent(std::string_view name);

// ConnectDB: creates the database when missing (utf8mb4 / utf8mb4_unicode_ci)
// and returns the handle on it. Errors carry the texts
// "failed to connect to MySQL server: %w", "failed to create database: %w",
// "failed to connect to database %s: %w". Logs
// "Successfully connected to MySQL database: %s".
std::unique_ptr<DB> ConnectDB(const std::string& host, const std::string& port, const std::string& user,
                              const std::string& password, const std::string& dbName, int poolSize = 32);

}  // namespace tolvane::db
