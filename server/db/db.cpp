// The pool, the connections and the statement machinery behind db.h.
//
// Design notes:
// - A connection (Conn) belongs to exactly one caller while leased; the pool's
//   mutex guards only the idle list and the count of open connections, and no
//   network I/O happens under it.
// - Every statement runs as a server-side prepared statement, cached per
//   connection by SQL text (LRU, kStatementCacheSize). The few statements the
//   server refuses to prepare run over the text protocol when they carry no
//   parameters.
// - Results are stored client-side (mysql_stmt_store_result) with
//   STMT_ATTR_UPDATE_MAX_LENGTH, so string buffers are sized exactly once per
//   result instead of fetching truncated columns a second time.
// - A connection that reports a lost connection is discarded. A statement
//   that fails that way on a connection that sat idle in the pool is retried
//   once on a newly opened one (the server went away while it was idle: after
//   a restart or a KILL, or a wait_timeout). Statements inside a transaction
//   are never retried.
#include "db/db.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "db/db_testing.h"
#include "db/sql_text.h"
#include "util/log.h"

namespace tolvane::db {

namespace {

// Once a connection has this many distinct SQL texts, Statement closes the least recently used
// statement before it caches a new one.
constexpr size_t kStatementCacheSize = 256;
constexpr unsigned kConnectTimeoutSeconds = 10;

std::once_flag g_library_once;
// Relaxed ordering is enough because this is a standalone switch that guards no other data;
// testhooks::SkipIdleCheck sets it.
std::atomic<bool> g_skip_idle_check{false};

void EnsureLibrary() {
  // Runs the client library's global setup once, even when several threads open their first
  // connections at the same time.
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ---- time conversion (local zone) ----

MYSQL_TIME ToMysqlTime(Time t) {
  MYSQL_TIME mt{};
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  // The zero time point maps to the all-zero DATETIME, which LocalTime turns back into Time{}.
  if (t == Time{}) return mt;  // 0000-00-00 00:00:00
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Integer division truncates toward zero, so a moment before 1970 has a negative remainder.
  // Borrowing one second keeps the fraction in 0..999999: -1.5 s becomes -2 s plus 500000 us.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  mt.year = static_cast<unsigned>(tm.tm_year + 1900);
  mt.month = static_cast<unsigned>(tm.tm_mon + 1);
  mt.day = static_cast<unsigned>(tm.tm_mday);
  mt.hour = static_cast<unsigned>(tm.tm_hour);
  mt.minute = static_cast<unsigned>(tm.tm_min);
  mt.second = static_cast<unsigned>(tm.tm_sec);
  mt.second_part = static_cast<unsigned long>(frac);
  return mt;
}

// Reads the fields as local wall-clock time. tm_isdst = -1 lets mktime decide daylight saving, and
// mktime normalizes out-of-range fields, so day 31 of April lands on 1 May.
Time LocalTime(int year, int month, int day, int hour, int minute, int second, long micros) {
  if (year == 0 && month == 0 && day == 0) return Time{};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(tt) +
                                                         std::chrono::microseconds(micros)));
}

Time FromMysqlTime(const MYSQL_TIME& mt) {
  return LocalTime(static_cast<int>(mt.year), static_cast<int>(mt.month), static_cast<int>(mt.day),
                   static_cast<int>(mt.hour), static_cast<int>(mt.minute), static_cast<int>(mt.second),
                   static_cast<long>(mt.second_part));
}

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or with fractional seconds ("T"
// accepted as the separator). Returns false for anything else.
bool ParseDateTimeText(std::string_view s, Time* out) {
  // Reads exactly len ASCII digits starting at pos; a non-digit, or running past the end, fails
  // the whole parse.
  auto num = [&](size_t pos, size_t len, int* v) {
    if (pos + len > s.size()) return false;
    int r = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The year is read before the size check, but num checks its own bounds, so short text fails
  // instead of reading past the end.
  if (!num(0, 4, &y) || s.size() < 10 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d))
    return false;
  long micros = 0;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || s.size() < 19 || !num(11, 2, &h) || s[13] != ':' ||
        !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se))
      return false;
    if (s.size() > 19) {
      if (s[19] != '.') return false;
      // Fraction digits are weighted from 100000 down: ".5" is 500000 us and ".123" is 123000 us.
      // Digits after the sixth get weight 0, so they are accepted and have no effect.
      long scale = 100000;
      for (size_t i = 20; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        micros += (s[i] - '0') * scale;
        scale /= 10;
      }
    }
  }
  *out = LocalTime(y, mo, d, h, mi, se, micros);
  return true;
}

std::string FormatLocal(Time t) {
  MYSQL_TIME mt = ToMysqlTime(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", mt.year, mt.month, mt.day, mt.hour,
                        mt.minute, mt.second);
  std::string out(buf, static_cast<size_t>(n));
  // The fraction is added only when it is non-zero, so whole seconds format as "YYYY-MM-DD
  // HH:MM:SS" with no ".000000".
  if (mt.second_part != 0) {
    std::snprintf(buf, sizeof buf, ".%06lu", mt.second_part);
    out += buf;
  }
  return out;
}

// The process's current offset from UTC as "+HH:MM".
std::string LocalOffsetText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff is the offset in seconds east of UTC: 19800 becomes "+05:30" and -3600 becomes
  // "-01:00".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                static_cast<int>((off % 3600) / 60));
  return buf;
}

// ---- lenient text-to-number ----

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Integer part of an integer or decimal text; 0 when it is neither.
template <class I>
I ParseIntText(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  I v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use. Stopping at the end, or at a ".", means
  // an integer or the integer part of a decimal, so "12.9" gives 12 with no rounding. Stopping at
  // an "e" falls through, so strtod reads "1e3" as 1000.
  if (ec == std::errc() && (p == s.data() + s.size() || *p == '.' || *p == 'e' || *p == 'E')) {
    if (p == s.data() + s.size() || *p == '.') return v;
  }
  // Exponent forms, out-of-range values, or a sign the integer type lacks.
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(tmp.c_str(), &end);
  if (end == tmp.c_str() || *end != '\0' || std::isnan(d)) return I{};
  // The value is clamped before the cast because converting a double outside the integer type's
  // range is undefined behaviour in C++.
  if constexpr (std::is_unsigned_v<I>) {
    if (d <= 0) return 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<I>::max();
  } else {
    if (d <= -9223372036854775808.0) return std::numeric_limits<I>::min();
    if (d >= 9223372036854775807.0) return std::numeric_limits<I>::max();
  }
  return static_cast<I>(d);
}

// The whole trimmed text must be a number strtod accepts; otherwise the result is 0, so "" and
// "1.5x" both read as 0.
double ParseDoubleText(std::string_view s) {
  std::string tmp(TrimSpace(s));
  char* end = nullptr;
  double d = std::strtod(tmp.c_str(), &end);
  if (end == tmp.c_str() || *end != '\0') return 0;
  return d;
}

// These codes mean the link to the server is gone or unusable. Conn::Fail marks a connection
// broken on them, and OnPooled and DB::Begin retry only on them.
bool IsConnectionCode(unsigned code) {
  switch (code) {
    case CR_SOCKET_CREATE_ERROR:   // 2001
    case CR_CONNECTION_ERROR:      // 2002
    case CR_CONN_HOST_ERROR:       // 2003
    case CR_SERVER_GONE_ERROR:     // 2006
    case CR_SERVER_LOST:           // 2013
    case CR_SERVER_LOST_EXTENDED:  // 2055
    case 2026:                     // SSL connection error
    case 2048:                     // invalid connection handle
    case ER_CONNECTION_KILLED:     // 1927
    case ER_SERVER_SHUTDOWN:       // 1053
    case 4031:                     // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Error ----

Error::Error(unsigned code, std::string sqlstate, const std::string& message)
    : std::runtime_error("Error " + std::to_string(code) + " (" + sqlstate + "): " + message),
      code_(code),
      sqlstate_(std::move(sqlstate)) {}

Error::Error(const std::string& message) : std::runtime_error(message) {}

// Puts the context in front of the cause's message but keeps its code and SQLSTATE, so
// IsConnectionError still works on an error wrapped as ConnectDB does.
Error::Error(std::string_view context, const Error& cause)
    : std::runtime_error(std::string(context) + cause.what()), code_(cause.code_), sqlstate_(cause.sqlstate_) {}

bool Error::IsConnectionError() const { return IsConnectionCode(code_); }

// ---- Row ----

size_t Row::Index(std::string_view name) const {
  // An exact match wins over a case-insensitive one, and when names repeat the first column is
  // used. A row without names, or a name with no match, throws.
  if (names_) {
    for (size_t i = 0; i < names_->size(); ++i)
      if ((*names_)[i] == name) return i;
    for (size_t i = 0; i < names_->size(); ++i) {
      const std::string& n = (*names_)[i];
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return i;
    }
  }
  throw Error("sql: no column named \"" + std::string(name) + "\" in the result");
}

std::int64_t Row::Int(size_t i) const {
  // values_.at throws std::out_of_range for a bad index. Otherwise nothing throws: an unsigned
  // value above the int64 maximum clamps to it, NaN is 0, other doubles clamp at both ends, text
  // goes through ParseIntText, and NULL or a time is 0.
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) return v;
        else if constexpr (std::is_same_v<V, std::uint64_t>)
          return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(v);
        else if constexpr (std::is_same_v<V, double>) {
          if (std::isnan(v)) return 0;
          if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
          if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<V, bool>) return v ? 1 : 0;
        else if constexpr (std::is_same_v<V, std::string>) return ParseIntText<std::int64_t>(v);
        else return 0;
      },
      values_.at(i));
}

std::uint64_t Row::Uint(size_t i) const {
  // Negative integers and non-positive doubles read as 0, in the same way that Int clamps at its
  // limits.
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::uint64_t>) return v;
        else if constexpr (std::is_same_v<V, std::int64_t>) return v < 0 ? 0 : static_cast<std::uint64_t>(v);
        else if constexpr (std::is_same_v<V, double>) {
          if (std::isnan(v) || v <= 0) return 0;
          if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
          return static_cast<std::uint64_t>(v);
        } else if constexpr (std::is_same_v<V, bool>) return v ? 1 : 0;
        else if constexpr (std::is_same_v<V, std::string>) return ParseIntText<std::uint64_t>(v);
        else return 0;
      },
      values_.at(i));
}

double Row::Double(size_t i) const {
  return std::visit(
      [](const auto& v) -> double {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) return v;
        else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>)
          return static_cast<double>(v);
        else if constexpr (std::is_same_v<V, bool>) return v ? 1.0 : 0.0;
        else if constexpr (std::is_same_v<V, std::string>) return ParseDoubleText(v);
        else return 0.0;
      },
      values_.at(i));
}

bool Row::Bool(size_t i) const {
  return std::visit(
      [](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return v;
        else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) return v != 0;
        else if constexpr (std::is_same_v<V, double>) return v != 0.0;
        else if constexpr (std::is_same_v<V, std::string>) {
          // Only "true", in any letter case, is matched by name. Any other text is true exactly
          // when it reads as a non-zero number, so "false", "yes" and "" are false and "2" is
          // true.
          std::string_view s = TrimSpace(v);
          if (s.size() == 4 && std::tolower(static_cast<unsigned char>(s[0])) == 't' &&
              std::tolower(static_cast<unsigned char>(s[1])) == 'r' &&
              std::tolower(static_cast<unsigned char>(s[2])) == 'u' &&
              std::tolower(static_cast<unsigned char>(s[3])) == 'e')
            return true;
          return ParseDoubleText(s) != 0.0;
        } else return false;
      },
      values_.at(i));
}

std::string Row::Str(size_t i) const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>)
          return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) {
          char buf[64];
          // to_chars with no format gives the shortest text that reads back as the same double, so
          // 0.1 becomes "0.1".
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
          return ec == std::errc() ? std::string(buf, p) : std::string();
        } else if constexpr (std::is_same_v<V, bool>) return v ? "1" : "0";
        else if constexpr (std::is_same_v<V, Time>) {
          // Time{} prints as the all-zero DATETIME, not as a 1970 local time, which matches what
          // ToMysqlTime binds for it.
          if (v == Time{}) return "0000-00-00 00:00:00";
          return FormatLocal(v);
        } else return std::string();
      },
      values_.at(i));
}

Time Row::TimeAt(size_t i) const {
  const Value& v = values_.at(i);
  if (const Time* t = std::get_if<Time>(&v)) return *t;
  if (const std::string* s = std::get_if<std::string>(&v)) {
    Time t{};
    // A text column that holds a date-time is parsed. Text that does not parse, and any other kind
    // of value, give Time{}.
    if (ParseDateTimeText(TrimSpace(*s), &t)) return t;
  }
  return Time{};
}

std::optional<std::int64_t> Row::OptInt(size_t i) const {
  // NULL is checked first because the plain accessors turn NULL into 0, "" or Time{}, which a
  // caller could not tell apart from stored values.
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}
std::optional<std::uint64_t> Row::OptUint(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Uint(i);
}
std::optional<std::string> Row::OptStr(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Str(i);
}
std::optional<Time> Row::OptTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return TimeAt(i);
}

std::optional<Row> Executor::QueryRow(std::string_view sql, const Params& params) {
  // The whole result is fetched, and every row after the first is dropped.
  std::vector<Row> rows = Query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// ---- Conn: one connection with its statement cache ----

namespace {

struct Result {
  ExecResult exec;
  std::vector<Row> rows;
};

// The bound value of one parameter; its address must not move while bound.
struct ParamSlot {
  // Each parameter binds only one numeric member, so the members can share storage.
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    signed char b;
  } num{};
  MYSQL_TIME time{};
  unsigned long length = 0;
};

// The fetch buffer of one result column.
struct OutColumn {
  // kind chooses which member receives the fetched value and how that value becomes a Value.
  // FetchRows reads error to find string columns that did not fit their buffer.
  enum Kind { kInt, kUint, kFloat, kDouble, kTime, kString } kind = kString;
  std::vector<char> buf;
  std::int64_t i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool IsTemporalType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

std::shared_ptr<const std::vector<std::string>> NamesOf(const MYSQL_FIELD* fields, unsigned n) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// A value of the text protocol, typed like the binary protocol's.
Value TextValue(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  // The text protocol reports SQL NULL as a null data pointer.
  if (!data) return std::monostate{};
  std::string_view s(data, len);
  // Values are typed the same way FetchRows types them, so results look the same whichever
  // protocol ran the statement; temporal text that does not parse stays Time{}.
  if (IsIntegerType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) return ParseIntText<std::uint64_t>(s);
    return ParseIntText<std::int64_t>(s);
  }
  if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) return ParseDoubleText(s);
  if (IsTemporalType(f.type)) {
    Time t{};
    ParseDateTimeText(s, &t);
    return t;
  }
  return std::string(s);
}

}  // namespace

class Conn {
 public:
  explicit Conn(const Config& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result Run(std::string_view sql, const Params& params);
  // Text protocol; results, if any, are read and dropped.
  void Simple(std::string_view sql);
  void Ping();
  void Commit();
  void Rollback();
  // An idle connection has nothing to read; readable means the server closed
  // it or sent an error (KILL, shutdown, timeout).
  bool LooksAlive() const;
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  struct CacheEntry {
    std::string sql;
    MYSQL_STMT* stmt;
  };
  struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Error Fail(unsigned code, const char* state, const char* msg);
  Error ConnError() { return Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)); }
  Error StmtError(MYSQL_STMT* s) { return Fail(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }
  // The cached statement for sql, prepared on a miss; nullptr when the server
  // does not support preparing it.
  MYSQL_STMT* Statement(const std::string& sql);
  void Evict(const std::string& sql);
  Result RunPrepared(MYSQL_STMT* stmt, const std::vector<const Value*>& values);
  Result RunText(std::string_view sql);
  std::vector<Row> FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta);

  MYSQL* m_ = nullptr;
  bool broken_ = false;
  // lru_ owns each cached statement, and cache_ maps its SQL text to the list node. Statement and
  // Evict always change both together, so they hold the same entries.
  std::list<CacheEntry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator, StrHash, std::equal_to<>> cache_;
};

Conn::Conn(const Config& cfg) {
  EnsureLibrary();
  m_ = mysql_init(nullptr);
  if (!m_) throw Error("sql: out of memory opening a connection");
  unsigned port = 0;
  {
    std::string_view p = cfg.port;
    // The port text must be all digits, so empty text, a sign or trailing characters are rejected
    // before any connection attempt, and the handle is closed first.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) {
      mysql_close(m_);
      throw Error("sql: invalid port \"" + cfg.port + "\"");
    }
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the Unix socket
  unsigned timeout = kConnectTimeoutSeconds;
  mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m_, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                          cfg.database.empty() ? nullptr : cfg.database.c_str(), port, nullptr,
                          CLIENT_MULTI_RESULTS)) {
    Error e(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    mysql_close(m_);
    m_ = nullptr;
    throw e;
  }
  try {
    Simple("SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
    // Sets the session zone to the process's current UTC offset, such as "+01:00". Server-side
    // TIMESTAMP conversions then agree with the local-time fields that ToMysqlTime sends and
    // FromMysqlTime reads.
    Simple("SET time_zone = '" + LocalOffsetText() + "'");
  } catch (...) {
    mysql_close(m_);
    m_ = nullptr;
    throw;
  }
}

Conn::~Conn() {
  if (!m_) return;
  // mysql_close detaches the statements from the connection, so closing them
  // afterwards only frees their memory instead of sending one packet each
  // (or writing to a socket that is already gone).
  mysql_close(m_);
  for (auto& e : lru_) mysql_stmt_close(e.stmt);
}

Error Conn::Fail(unsigned code, const char* state, const char* msg) {
  // After a lost link or commands out of sync, the protocol state is unknown, so Release must
  // close the connection instead of pooling it.
  if (IsConnectionCode(code) || code == CR_COMMANDS_OUT_OF_SYNC) broken_ = true;
  return Error(code, state ? state : "HY000", msg ? msg : "");
}

bool Conn::LooksAlive() const {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m_));
  p.events = POLLIN;
  int r = ::poll(&p, 1, 0);
  // With timeout 0, poll returns at once. Zero ready descriptors means nothing is waiting, so the
  // connection is alive, and an interrupted call is also counted as alive. Readable data, a hangup
  // or any other poll error counts as dead.
  return r == 0 || (r < 0 && errno == EINTR);
}

void Conn::Ping() {
  if (mysql_ping(m_) != 0) throw ConnError();
}

void Conn::Simple(std::string_view sql) {
  RunText(sql);
}

void Conn::Commit() {
  if (mysql_commit(m_) != 0) throw ConnError();
}

void Conn::Rollback() {
  if (mysql_rollback(m_) != 0) throw ConnError();
}

MYSQL_STMT* Conn::Statement(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // A hit moves its node to the front with splice, which keeps the iterator stored in cache_
    // valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m_);
  if (!stmt) throw ConnError();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    unsigned code = mysql_stmt_errno(stmt);
    // This is the only failure that returns nullptr, and Run then uses the text protocol. Any
    // other prepare error is thrown, and a connection-level one also marks the connection broken
    // through Fail.
    if (code == ER_UNSUPPORTED_PS) {
      mysql_stmt_close(stmt);
      return nullptr;
    }
    Error e = StmtError(stmt);
    mysql_stmt_close(stmt);  // never prepared: nothing to tell the server
    throw e;
  }
  my_bool update_max = 1;
  // Makes mysql_stmt_store_result fill each column's max_length, which FetchRows uses to size its
  // string buffers.
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  // Evicting the oldest entry before inserting keeps at most kStatementCacheSize statements open
  // on the connection.
  if (lru_.size() >= kStatementCacheSize) {
    CacheEntry& old = lru_.back();
    cache_.erase(old.sql);
    mysql_stmt_close(old.stmt);
    lru_.pop_back();
  }
  lru_.push_front(CacheEntry{sql, stmt});
  cache_.emplace(sql, lru_.begin());
  return stmt;
}

Result Conn::Run(std::string_view sql, const Params& params) {
  // The cache key is the expanded SQL text, not the caller's text.
  sqltext::Expanded ex = sqltext::Expand(sql, params);
  MYSQL_STMT* stmt = Statement(ex.sql);
  if (!stmt) {
    // The text path here cannot send parameters, so an unpreparable statement that has values
    // fails with the server's own code instead of running with its placeholders.
    if (!ex.values.empty())
      throw Error(ER_UNSUPPORTED_PS, "HY000", "This command is not supported in the prepared statement protocol yet");
    return RunText(ex.sql);
  }
  // A failure that leaves the connection in doubt marks it broken (Fail), and
  // the whole connection with its statements is then discarded.
  try {
    return RunPrepared(stmt, ex.values);
  } catch (const Error& e) {
    // Only a metadata change on an intact connection is retried. Any other error, or one that
    // broke the connection, goes to the caller.
    if (e.code() != CR_NEW_STMT_METADATA || broken_) throw;
  }
  // The table behind a cached statement changed its columns (DDL since it
  // was prepared): the server ran it, but the client refuses the new shape.
  // Closing it discards the pending result; a fresh one runs it again, which
  // is harmless for the row-returning statements this can happen to.
  Evict(ex.sql);
  MYSQL_STMT* fresh = Statement(ex.sql);
  if (!fresh) throw Error(CR_NEW_STMT_METADATA, "HY000", "statement could not be prepared again");
  return RunPrepared(fresh, ex.values);
}

void Conn::Evict(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  MYSQL_STMT* stmt = it->second->stmt;
  lru_.erase(it->second);
  cache_.erase(it);
  if (mysql_stmt_close(stmt) != 0) broken_ = true;
}

Result Conn::RunPrepared(MYSQL_STMT* stmt, const std::vector<const Value*>& values) {
  // The count is checked before binding because mysql_stmt_bind_param reads exactly param_count
  // entries from binds.
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != values.size())
    throw Error("sql: the statement has " + std::to_string(expected) + " placeholders but " +
                std::to_string(values.size()) + " parameters were given");

  std::vector<MYSQL_BIND> binds(values.size());
  // Both vectors are sized once and never grow, so the addresses stored in binds stay valid until
  // mysql_stmt_execute reads them.
  std::vector<ParamSlot> slots(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    MYSQL_BIND& b = binds[k];
    ParamSlot& s = slots[k];
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            s.num.i = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.num.i;
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            s.num.u = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.num.u;
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<V, double>) {
            s.num.d = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.num.d;
          } else if constexpr (std::is_same_v<V, bool>) {
            s.num.b = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &s.num.b;
          } else if constexpr (std::is_same_v<V, std::string>) {
            s.length = v.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            // The string is bound by pointer to the caller's value and is not copied.
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            b.length = &s.length;
          } else {
            // Time{} becomes the all-zero DATETIME through ToMysqlTime.
            s.time = ToMysqlTime(v);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &s.time;
            b.buffer_length = sizeof(MYSQL_TIME);
          }
        },
        *values[k]);
  }
  // A statement without placeholders needs no bind call.
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) throw StmtError(stmt);
  if (mysql_stmt_execute(stmt) != 0) throw StmtError(stmt);

  Result out;
  // Every result set is read, so that the connection is ready for the next
  // statement; the rows of the first one are returned.
  bool first = true;
  for (;;) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta) {
      std::vector<Row> rows;
      try {
        rows = FetchRows(stmt, meta);
      } catch (...) {
        mysql_free_result(meta);
        // On failure, both the metadata and the stored result are freed so the cached statement
        // can be executed again.
        mysql_stmt_free_result(stmt);
        throw;
      }
      mysql_free_result(meta);
      mysql_stmt_free_result(stmt);
      if (first) out.rows = std::move(rows);
    } else if (first) {
      my_ulonglong affected = mysql_stmt_affected_rows(stmt);
      // A count of (my_ulonglong)-1 means none is available and is stored as 0.
      out.exec.affected_rows = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
      out.exec.last_insert_id = mysql_stmt_insert_id(stmt);
    }
    first = false;
    if (!mysql_stmt_more_results(stmt)) break;
    // The call returns 0 when another result follows, -1 when none does, and a positive value on
    // error.
    int r = mysql_stmt_next_result(stmt);
    if (r > 0) throw StmtError(stmt);
    if (r < 0) break;
  }
  return out;
}

std::vector<Row> Conn::FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta) {
  // Reads the whole result into client memory first, which also sets max_length and the row count
  // used below.
  if (mysql_stmt_store_result(stmt) != 0) throw StmtError(stmt);
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto names = NamesOf(fields, n);

  std::vector<MYSQL_BIND> binds(n);
  std::vector<OutColumn> cols(n);
  for (unsigned c = 0; c < n; ++c) {
    const MYSQL_FIELD& f = fields[c];
    MYSQL_BIND& b = binds[c];
    OutColumn& o = cols[c];
    b.is_null = &o.is_null;
    b.error = &o.error;
    b.length = &o.length;
    if (IsIntegerType(f.type)) {
      // Every integer width, YEAR included, is fetched into one 64-bit buffer; for unsigned
      // columns the bits are read back as uint64_t when the row is built.
      o.kind = (f.flags & UNSIGNED_FLAG) ? OutColumn::kUint : OutColumn::kInt;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
      b.buffer = &o.i;
      b.buffer_length = sizeof o.i;
    } else if (f.type == MYSQL_TYPE_FLOAT) {
      o.kind = OutColumn::kFloat;
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &o.f;
      b.buffer_length = sizeof o.f;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      o.kind = OutColumn::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &o.d;
      b.buffer_length = sizeof o.d;
    } else if (IsTemporalType(f.type)) {
      o.kind = OutColumn::kTime;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &o.time;
      b.buffer_length = sizeof o.time;
    } else {
      o.kind = OutColumn::kString;
      // max_length is exact for string columns; other kinds rendered as text
      // (DECIMAL, TIME, BIT) get room for their longest text form.
      size_t size = std::max<size_t>(f.max_length, 1);
      if (f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_TIME ||
          f.type == MYSQL_TYPE_BIT)
        size = std::max<size_t>(size, 80);
      // A buffer of at least one byte still gets a valid data pointer when every value in the
      // column is empty.
      o.buf.resize(size);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = o.buf.data();
      b.buffer_length = o.buf.size();
    }
  }
  if (mysql_stmt_bind_result(stmt, binds.data())) throw StmtError(stmt);

  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(mysql_stmt_num_rows(stmt)));
  for (;;) {
    int r = mysql_stmt_fetch(stmt);
    if (r == MYSQL_NO_DATA) break;
    if (r == 1) throw StmtError(stmt);
    // MYSQL_DATA_TRUNCATED means at least one column has its error flag set. length then holds
    // that column's full size, so its buffer grows to exactly that size and the column is read
    // again from offset 0.
    if (r == MYSQL_DATA_TRUNCATED) {
      // A column longer than its buffer: read it again with room enough.
      for (unsigned c = 0; c < n; ++c) {
        OutColumn& o = cols[c];
        // Numeric and temporal buffers have a fixed size, so only string columns are read again; a
        // NULL column has nothing to read.
        if (!o.error || o.kind != OutColumn::kString || o.is_null) continue;
        o.buf.resize(std::max<size_t>(o.length, 1));
        binds[c].buffer = o.buf.data();
        binds[c].buffer_length = o.buf.size();
        if (mysql_stmt_fetch_column(stmt, &binds[c], c, 0) != 0) throw StmtError(stmt);
      }
      // The buffer pointers changed, so the binds are applied again, and the larger buffers also
      // serve the rows that follow.
      if (mysql_stmt_bind_result(stmt, binds.data())) throw StmtError(stmt);
    }
    std::vector<Value> values;
    values.reserve(n);
    for (unsigned c = 0; c < n; ++c) {
      const OutColumn& o = cols[c];
      if (o.is_null) {
        values.emplace_back(std::monostate{});
        continue;
      }
      switch (o.kind) {
        case OutColumn::kInt: values.emplace_back(o.i); break;
        case OutColumn::kUint: values.emplace_back(static_cast<std::uint64_t>(o.i)); break;
        case OutColumn::kFloat: values.emplace_back(static_cast<double>(o.f)); break;
        case OutColumn::kDouble: values.emplace_back(o.d); break;
        case OutColumn::kTime: values.emplace_back(FromMysqlTime(o.time)); break;
        case OutColumn::kString:
          // length is the value's full size, and taking the minimum with the buffer size keeps the
          // copy inside buf.
          values.emplace_back(std::string(o.buf.data(), std::min<size_t>(o.length, o.buf.size())));
          break;
      }
    }
    // All rows of one result share a single names vector through the shared_ptr.
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

Result Conn::RunText(std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw ConnError();
  Result out;
  bool first = true;
  for (;;) {
    // Every result set is stored and freed so the connection is ready for its next command, but
    // only the first set's rows are kept.
    MYSQL_RES* res = mysql_store_result(m_);
    if (res) {
      const unsigned n = mysql_num_fields(res);
      const MYSQL_FIELD* fields = mysql_fetch_fields(res);
      if (first) {
        auto names = NamesOf(fields, n);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          const unsigned long* lens = mysql_fetch_lengths(res);
          std::vector<Value> values;
          values.reserve(n);
          for (unsigned c = 0; c < n; ++c) values.push_back(TextValue(fields[c], row[c], lens[c]));
          out.rows.emplace_back(names, std::move(values));
        }
      }
      mysql_free_result(res);
    } else if (mysql_field_count(m_) != 0) {
      throw ConnError();
    } else if (first) {
      my_ulonglong affected = mysql_affected_rows(m_);
      out.exec.affected_rows = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
      out.exec.last_insert_id = mysql_insert_id(m_);
    }
    first = false;
    // Uses the same return codes as mysql_stmt_next_result: 0 for more, -1 for done, positive for
    // an error.
    int r = mysql_next_result(m_);
    if (r > 0) throw ConnError();
    if (r < 0) break;
  }
  return out;
}

// ---- Pool ----

class Pool {
 public:
  explicit Pool(Config cfg) : cfg_(std::move(cfg)) {
    // The size is raised to at least 1, so Acquire always has a slot it can open.
    if (cfg_.pool_size < 1) cfg_.pool_size = 1;
  }
  ~Pool() = default;  // idle connections close with idle_

  const Config& config() const { return cfg_; }

  // A connection for one caller. fresh: never one that sat idle (an idle one
  // is closed and replaced). *reused tells whether it had been idle.
  std::unique_ptr<Conn> Acquire(bool fresh, bool* reused) {
    // The deadline is set once, so spurious wakeups and lost races for a freed connection do not
    // lengthen the total wait.
    const auto deadline = std::chrono::steady_clock::now() + cfg_.acquire_timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        // The lock is released before the liveness poll and before any close or connect, so no
        // socket work happens while other threads wait on mu_.
        lock.unlock();
        if (!fresh && (g_skip_idle_check.load(std::memory_order_relaxed) || c->LooksAlive())) {
          *reused = true;
          return c;
        }
        // Marking the connection broken and dropping it closes it. open_ stays the same because
        // the new connection takes over the same slot.
        c->MarkBroken();
        c.reset();  // its slot is taken over by the new connection
        return OpenInSlot(reused);
      }
      // open_ is incremented under the lock before connecting, which reserves the slot so that
      // concurrent callers cannot exceed pool_size.
      if (open_ < cfg_.pool_size) {
        ++open_;
        lock.unlock();
        return OpenInSlot(reused);
      }
      // After a timeout the state is checked again. A connection or slot freed at the last moment
      // is still taken on the next pass; otherwise the wait fails.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= cfg_.pool_size) {
        throw Error("database connection pool exhausted: no connection became free within " +
                    std::to_string(cfg_.acquire_timeout.count()) + " ms (pool size " +
                    std::to_string(cfg_.pool_size) + ")");
      }
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    if (!c) return;
    // A broken connection is closed before the lock is taken, and then its slot is given back by
    // decrementing open_.
    if (c->broken()) {
      c.reset();
      std::lock_guard lock(mu_);
      --open_;
    } else {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(c));
    }
    // One waiter is woken in both cases, since an idle connection and a freed slot each let one
    // Acquire go ahead.
    cv_.notify_one();
  }

 private:
  // Opens a connection in a slot already counted in open_.
  std::unique_ptr<Conn> OpenInSlot(bool* reused) {
    *reused = false;
    try {
      return std::make_unique<Conn>(cfg_);
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        // Gives back the slot the caller reserved and wakes a waiter, so a failed connect does not
        // permanently shrink the pool.
        --open_;
      }
      cv_.notify_one();
      throw;
    }
  }

  Config cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // used last in, first out
  int open_ = 0;                             // idle + leased + being opened
};

namespace {

// Runs fn on a pooled connection; see the retry rule at the top of the file.
template <class F>
auto OnPooled(Pool& pool, F&& fn) -> decltype(fn(std::declval<Conn&>())) {
  bool reused = false;
  std::unique_ptr<Conn> c = pool.Acquire(false, &reused);
  try {
    auto r = fn(*c);
    pool.Release(std::move(c));
    return r;
  } catch (const Error& e) {
    // Only a connection error on a connection that had been idle is retried. A failure on a newly
    // opened connection, or any other error, goes to the caller unchanged.
    const bool retry = reused && e.IsConnectionError();
    if (e.IsConnectionError()) c->MarkBroken();
    pool.Release(std::move(c));
    if (!retry) throw;
  } catch (...) {
    // Any other exception, such as one thrown while rows are built, leaves the protocol state
    // unknown, so the connection is discarded.
    c->MarkBroken();
    pool.Release(std::move(c));
    throw;
  }
  // fresh = true keeps the retry from taking another idle connection that may have gone stale in
  // the same way.
  c = pool.Acquire(true, &reused);
  try {
    auto r = fn(*c);
    pool.Release(std::move(c));
    return r;
  } catch (const Error& e) {
    if (e.IsConnectionError()) c->MarkBroken();
    pool.Release(std::move(c));
    throw;
  } catch (...) {
    c->MarkBroken();
    pool.Release(std::move(c));
    throw;
  }
}

}  // namespace

// ---- DB ----

DB::DB(Config cfg) : pool_(std::make_unique<Pool>(std::move(cfg))) {}
DB::~DB() = default;

const Config& DB::config() const { return pool_->config(); }

ExecResult DB::Exec(std::string_view sql, const Params& params) {
  return OnPooled(*pool_, [&](Conn& c) { return c.Run(sql, params).exec; });
}

std::vector<Row> DB::Query(std::string_view sql, const Params& params) {
  // The rows are moved out of the temporary Result instead of copied.
  return OnPooled(*pool_, [&](Conn& c) { return std::move(c.Run(sql, params).rows); });
}

void DB::Ping() {
  // OnPooled needs a value to return, so the ping lambda returns a placeholder 0.
  OnPooled(*pool_, [](Conn& c) {
    c.Ping();
    return 0;
  });
}

// ---- Tx ----

struct Tx::Lease {
  Pool* pool;
  std::unique_ptr<Conn> conn;
  Lease(Pool* p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) {}
  // The connection goes back through Release, so one marked broken is closed and its slot freed
  // instead of returning to idle_.
  ~Lease() { pool->Release(std::move(conn)); }
};

Tx DB::Begin() {
  // START TRANSACTION is the first statement after checkout, so a dead idle
  // connection is replaced here like in OnPooled; nothing has happened yet.
  bool reused = false;
  std::unique_ptr<Conn> c = pool_->Acquire(false, &reused);
  try {
    c->Simple("START TRANSACTION");
  } catch (const Error& e) {
    const bool retry = reused && e.IsConnectionError();
    if (e.IsConnectionError()) c->MarkBroken();
    pool_->Release(std::move(c));
    if (!retry) throw;
    // The retry opens a new connection, and any failure there discards it and goes to the caller.
    c = pool_->Acquire(true, &reused);
    try {
      c->Simple("START TRANSACTION");
    } catch (...) {
      c->MarkBroken();
      pool_->Release(std::move(c));
      throw;
    }
  }
  return Tx(std::make_unique<Tx::Lease>(pool_.get(), std::move(c)));
}

Tx::Tx(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}

// The moved-from transaction is marked done and has no lease, so its destructor does nothing.
Tx::Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), done_(other.done_) { other.done_ = true; }

Tx::~Tx() {
  if (!lease_) return;
  // An unfinished transaction is rolled back before the connection is pooled again, so its changes
  // cannot reach the next user. A broken connection is skipped because Release closes it, and a
  // failed rollback marks it broken so it is closed too.
  if (!done_ && !lease_->conn->broken()) {
    try {
      lease_->conn->Rollback();
    } catch (...) {
      lease_->conn->MarkBroken();
    }
  }
  lease_.reset();
}

namespace {
[[noreturn]] void ThrowFinished() { throw Error("sql: transaction has already been committed or rolled back"); }
}  // namespace

ExecResult Tx::Exec(std::string_view sql, const Params& params) {
  // An error from Exec or Query does not end the transaction; it still needs Commit or Rollback,
  // or the destructor rolls it back.
  if (done_ || !lease_) ThrowFinished();
  return lease_->conn->Run(sql, params).exec;
}

std::vector<Row> Tx::Query(std::string_view sql, const Params& params) {
  if (done_ || !lease_) ThrowFinished();
  return std::move(lease_->conn->Run(sql, params).rows);
}

void Tx::Commit() {
  if (done_ || !lease_) ThrowFinished();
  // done_ is set before the commit call, so after a failed commit neither Commit nor Rollback can
  // run again and the destructor has nothing to do.
  done_ = true;
  try {
    lease_->conn->Commit();
  } catch (...) {
    // The outcome is unknown to us; the connection is not trusted again.
    lease_->conn->MarkBroken();
    // Resetting the lease returns the connection at once, and Release closes it because it is
    // marked broken.
    lease_.reset();
    throw;
  }
  lease_.reset();
}

void Tx::Rollback() {
  if (done_ || !lease_) ThrowFinished();
  done_ = true;
  try {
    lease_->conn->Rollback();
  } catch (...) {
    lease_->conn->MarkBroken();
    lease_.reset();
    throw;
  }
  lease_.reset();
}

// ---- helpers ----

void testhooks::SkipIdleCheck(bool skip) { g_skip_idle_check.store(skip, std::memory_order_relaxed); }

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    // A backtick inside the name is doubled and nothing else is escaped: a`b becomes `a``b`.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::unique_ptr<DB> ConnectDB(const std::string& host, const std::string& port, const std::string& user,
                              const std::string& password, const std::string& dbName, int poolSize) {
  Config cfg;
  cfg.host = host;
  cfg.port = port;
  cfg.user = user;
  cfg.password = password;
  // The first connection selects no database (the empty name is passed as nullptr) and uses a
  // single slot, because the database may not exist yet.
  cfg.pool_size = 1;
  {
    DB server(cfg);
    try {
      // Ping forces a connection attempt, so a connection failure is reported here with this
      // context and not at the first query.
      server.Ping();
    } catch (const Error& e) {
      throw Error("failed to connect to MySQL server: ", e);
    }
    try {
      server.Exec("CREATE DATABASE IF NOT EXISTS " + QuoteIdent(dbName) +
                  " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;");
    } catch (const Error& e) {
      throw Error("failed to create database: ", e);
    }
  }  // the server-level connection is closed here

  cfg.database = dbName;
  // Pool raises a pool size below 1 to 1.
  cfg.pool_size = poolSize;
  auto db = std::make_unique<DB>(cfg);
  try {
    // Checks that the new database can be selected before the pool is handed out.
    db->Ping();
  } catch (const Error& e) {
    throw Error("failed to connect to database " + dbName + ": ", e);
  }
  log::Printf("Successfully connected to MySQL database: %s", dbName.c_str());
  return db;
}

}  // namespace tolvane::db
