// Session rows grow under many concurrent reports, so nothing here reads a
// counter, adds in C++ and writes it back:
//
//  - The seconds are added by one INSERT ... ON DUPLICATE KEY UPDATE on the
//    unique key idx_student_session. The first report of a key inserts the
//    row; every later one, including one that raced the first insert, adds
//    its seconds to the row inside the database. No increment is lost and
//    no report fails on the unique index.
//
//  - The network list keeps its rule (distinct names in the order first
//    reported, pieces compared after trimming, letter case significant).
//    The same upsert fills an empty list, the usual first case. A name that
//    must be appended to a non-empty list is written with a compare-and-set
//    UPDATE that only applies while the list still holds the value we read
//    (compared as bytes); when another report changed it in between, we read
//    again and retry. We chose this over a transaction with SELECT ... FOR
//    UPDATE because the common report (a name already listed) then costs no
//    statement beyond the upsert and the read of the answer, and no row lock
//    is held across round trips while other reports of the student wait. We
//    chose it over an SQL expression because the trimming rule is Unicode
//    white space, which MariaDB's string functions cannot express exactly.
#include "handlers/session_logs.h"

#include <map>

#include "db/active_class.h"
#include "db/orm.h"
#include "handlers/common.h"
#include "handlers/monitoring_common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "models/models.h"
#include "util/avatar.h"
#include "util/timefmt.h"
#include "util/unicode.h"
#include "websocket/hub.h"

namespace tolvane::handlers {
namespace {

using models::StudentSession;

constexpr const char* kUpsertSession =
    "INSERT INTO student_sessions (created_at, updated_at, student_rk_id, class_rk_id, session_date, period,"
    " online_seconds, offline_seconds, wifi_ssids, last_active_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON DUPLICATE KEY UPDATE"
    " online_seconds = online_seconds + VALUES(online_seconds),"
    " offline_seconds = offline_seconds + VALUES(offline_seconds),"
    // An empty list takes a non-empty name as it is; CHAR_LENGTH because "="
    // ignores trailing blanks under the PAD SPACE collation.
    " wifi_ssids = IF(CHAR_LENGTH(VALUES(wifi_ssids)) > 0 AND CHAR_LENGTH(COALESCE(wifi_ssids, '')) = 0,"
    " VALUES(wifi_ssids), wifi_ssids),"
    " last_active_at = VALUES(last_active_at),"
    " updated_at = VALUES(updated_at)";

constexpr const char* kSessionKey = "student_rk_id = ? AND class_rk_id = ? AND session_date = ? AND period = ?";

// Compare-and-set of the network list; CAST AS BINARY compares bytes without padding.
constexpr const char* kAppendWifi =
    "UPDATE student_sessions SET wifi_ssids = ?"
    " WHERE id = ? AND CAST(COALESCE(wifi_ssids, '') AS BINARY) = CAST(? AS BINARY)";

// Appends lose only to another report's append of the same row; each lost
// round means someone else's append went through, so this is never reached
// in practice.
constexpr int kAppendAttempts = 32;

db::ojson sessionLogItem(const models::Student& s, const StudentSession* row, std::int64_t period) {
  db::ojson item = db::ojson::object();
  item["id"] = row ? row->id : 0;
  item["studentRkId"] = s.rk_id;
  item["studentCode"] = s.student_code;
  item["fullName"] = s.full_name;
  item["email"] = s.email;
  item["period"] = period;
  item["onlineSeconds"] = row ? row->online_seconds : 0;
  item["offlineSeconds"] = row ? row->offline_seconds : 0;
  item["wifiSsids"] = row ? row->wifi_ssids : "—";
  item["lastActiveAt"] = timefmt::RFC3339(row ? row->last_active_at : Time{});
  return item;
}

}  // namespace

bool wifiListHas(std::string_view ssids, std::string_view name) {
  size_t from = 0;
  while (true) {
    size_t comma = ssids.find(',', from);
    std::string_view piece = ssids.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (util::TrimSpaceUnicode(piece) == name) return true;
    if (comma == std::string_view::npos) return false;
    from = comma + 1;
  }
}

std::string wifiListWith(std::string_view ssids, std::string_view name) {
  if (name.empty() || wifiListHas(ssids, name)) return std::string(ssids);
  if (ssids.empty()) return std::string(name);
  std::string out(ssids);
  out += ',';
  out += name;
  return out;
}

http::Handler SyncStudentSessionLogHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::int64_t student = 0, cls = 0, add_online = 0, add_offline = 0;
    std::string date, wifi, avatar;
    if (!http::DecodeBody(ctx, {{"studentRkId", &student},
                                {"classRkId", &cls},
                                {"sessionDate", &date},
                                {"addOnlineSeconds", &add_online},
                                {"addOfflineSeconds", &add_offline},
                                {"wifiSsid", &wifi},
                                {"avatar", &avatar}}))
      return ctx.Error(400, "Invalid payload format");
    if (student == 0 || date.empty()) return ctx.Error(400, "Missing key parameters");

    // The class and period come from the server's timetable and clock; the
    // body's class counts only when the timetable knows none.
    db::ActiveClass active = db::FindActiveClassAndPeriodForStudent(db, student);
    if (active.class_rk_id > 0) cls = active.class_rk_id;
    const std::int64_t period = active.period > 0 ? active.period : 1;
    if (cls == 0) return ctx.Error(400, "Student does not belong to any class");

    const Time now = timefmt::TruncateToMillis(clock::Now());
    if (std::string url = util::NormalizeAvatarURL(avatar); !url.empty()) {
      try {
        db.Exec("UPDATE students SET avatar = ?, updated_at = ? WHERE rk_id = ?", {url, now, student});
      } catch (const std::exception&) {
        // The report counts without the picture.
      }
    }

    const db::Params key{student, cls, date, period};
    try {
      db.Exec(kUpsertSession, {now, now, student, cls, date, period, add_online, add_offline, wifi, now});
    } catch (const std::exception& e) {
      // Say which of the two writes failed, as the row's presence tells.
      std::optional<db::Row> existing;
      try {
        existing = db.QueryRow(std::string("SELECT id FROM student_sessions WHERE ") + kSessionKey, key);
      } catch (const std::exception& lookup) {
        return ctx.Error(500, lookup.what());
      }
      return ctx.Error(500, std::string(existing ? "Failed to update student session: "
                                                 : "Failed to create student session: ") +
                                e.what());
    }

    std::optional<StudentSession> row;
    try {
      row = db::From<StudentSession>(db).Where(kSessionKey, key).Order("id ASC").First();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    try {
      for (int attempt = 0; row && !wifi.empty() && !wifiListHas(row->wifi_ssids, wifi); ++attempt) {
        if (attempt == kAppendAttempts)
          return ctx.Error(500, "Failed to update student session: the network list kept changing");
        std::string next = wifiListWith(row->wifi_ssids, wifi);
        if (db.Exec(kAppendWifi, {next, row->id, row->wifi_ssids}).affected_rows == 1) {
          row->wifi_ssids = std::move(next);
          break;
        }
        row = db::From<StudentSession>(db).Where("id = ?", {row->id}).First();
      }
    } catch (const std::exception& e) {
      return ctx.Error(500, std::string("Failed to update student session: ") + e.what());
    }
    if (!row) return ctx.Error(500, "Failed to update student session: the row is gone");
    ctx.JSON(200, {{"ok", true}, {"session", db::ToJSON(*row)}});
  };
}

http::Handler ListClassSessionLogsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ParseInt(ctx.param("rkId"));
    if (!cls) return ctx.Error(400, "Invalid class rkId");
    std::string date = ctx.query("date");
    if (date.empty()) date = LocalDateText(clock::Now());
    std::int64_t period = ParseInt(ctx.query("period")).value_or(0);
    if (period < 1) period = db::ResolveSessionPeriodForDate(db, *cls, date, 0);

    std::vector<std::int64_t> members;
    std::vector<models::Student> students;
    std::vector<StudentSession> rows;
    try {
      for (const auto& m : db::From<models::ClassStudent>(db).Where("class_rk_id = ?", {*cls}).Find())
        members.push_back(m.student_rk_id);
      if (members.empty()) return ctx.JSON(200, {{"data", db::ojson::array()}});
      students = db::From<models::Student>(db).Where("rk_id IN ?", {members}).Order("id ASC").Find();
      // Rows stored with period 0 (before periods existed) show under period 1.
      std::vector<std::int64_t> periods = period == 1 ? std::vector<std::int64_t>{1, 0} : std::vector{period};
      rows = db::From<StudentSession>(db)
                 .Where("class_rk_id = ? AND session_date = ? AND student_rk_id IN ? AND period IN ?",
                        {*cls, date, members, periods})
                 .Order("id ASC")
                 .Find();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }

    // One row per student: the first loaded, unless a later one has a higher period.
    std::map<std::int64_t, const StudentSession*> by_student;
    for (const auto& r : rows) {
      auto [it, fresh] = by_student.try_emplace(r.student_rk_id, &r);
      if (!fresh && r.period > it->second->period) it->second = &r;
    }
    db::ojson items = db::ojson::array();
    for (const auto& s : students) {
      auto it = by_student.find(s.rk_id);
      items.push_back(sessionLogItem(s, it == by_student.end() ? nullptr : it->second, period));
    }
    ctx.JSON(200, {{"data", std::move(items)}, {"period", period}, {"date", date}});
  };
}

http::Handler GetOnlineStudentsHandler() {
  return [](http::Context& ctx) {
    auto cls = ParseInt(ctx.param("rkId"));
    if (!cls) return ctx.Error(400, "Invalid class rkId");
    db::ojson ids = db::ojson::array();
    for (std::int64_t id : websocket::Hub().GetOnlineStudentIDs(*cls)) ids.push_back(id);
    ctx.JSON(200, {{"onlineStudentIds", std::move(ids)}});
  };
}

}  // namespace tolvane::handlers
