#include "handlers/schedules.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "db/orm.h"
#include "handlers/common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "models/models.h"

namespace tolvane::handlers {
namespace {

using models::ClassSchedule;

constexpr const char* kInvalidRkId = "Invalid class rkId";

// Parses the path's rkId; answers 400 and gives nullopt when it is not an integer.
std::optional<std::int64_t> ClassFromPath(http::Context& ctx) {
  auto rk = ParseInt(ctx.param("rkId"));
  if (!rk) ctx.Error(400, kInvalidRkId);
  return rk;
}

// One slot of the standard day: four two-hour shifts.
struct Shift {
  std::int64_t period;
  const char* start;
  const char* end;
};
constexpr Shift kStandardShiftTemplate[] = {
    {1, "07:00", "09:00"},
    {2, "09:10", "11:10"},
    {3, "12:10", "14:10"},
    {4, "14:20", "16:20"},
};
constexpr int kTemplateDays = 5;  // Monday (0) to Friday (4)

// A day holds the periods 1 to 4; anything outside is pulled to the nearest.
constexpr std::int64_t kFirstPeriod = 1;
constexpr std::int64_t kLastPeriod = 4;

// Rows per INSERT statement of a save, well below the server's limit on
// bound parameters; every batch still runs inside the one transaction.
constexpr size_t kInsertBatch = 500;

// One entry of a save request.
struct ReqSchedule {
  std::int64_t day_of_week = 0;
  std::int64_t period = 0;
  std::string start_time;
  std::string end_time;
  std::int64_t course_id = 0;
  std::string course_name;
  bool is_active = false;
};

// {"schedules": [ReqSchedule...]} with the strict typing of DecodeBody; a
// missing or null list is an empty one.
bool DecodeSaveRequest(const http::Context& ctx, std::vector<ReqSchedule>& out) {
  http::JsonDecoder list = [&out](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      ReqSchedule s;
      if (!http::DecodeJSONValue(item, {{"dayOfWeek", &s.day_of_week},
                                        {"period", &s.period},
                                        {"startTime", &s.start_time},
                                        {"endTime", &s.end_time},
                                        {"courseId", &s.course_id},
                                        {"courseName", &s.course_name},
                                        {"isActive", &s.is_active}}))
        return false;
      out.push_back(std::move(s));
    }
    return true;
  };
  return http::DecodeBody(ctx, {{"schedules", list}});
}

// The stored rows of a save: entries with a blank start or end are dropped,
// periods are pulled into 1..4, everything else is kept as sent. Saved rows
// are always active, whatever "isActive" said, so that the active-class
// resolution sees every row the panel saves.
std::vector<ClassSchedule> BuildRows(std::int64_t classRkId, const std::vector<ReqSchedule>& req) {
  std::vector<ClassSchedule> rows;
  rows.reserve(req.size());
  for (const ReqSchedule& s : req) {
    if (TrimSpace(s.start_time).empty() || TrimSpace(s.end_time).empty()) continue;
    ClassSchedule row;
    row.class_rk_id = classRkId;
    row.day_of_week = s.day_of_week;
    row.period = std::clamp(s.period, kFirstPeriod, kLastPeriod);
    row.start_time = s.start_time;
    row.end_time = s.end_time;
    row.course_id = s.course_id;
    row.course_name = s.course_name;
    row.is_active = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

db::ojson ClassWithSchedules(const models::Class& c, const std::vector<ClassSchedule>& rows,
                             const std::string& allowedApps) {
  db::ojson schedules = db::ojson::array();
  for (const auto& r : rows) schedules.push_back(db::ToJSON(r));
  return {{"rkId", c.rk_id},
          {"name", c.name},
          {"classCode", c.class_code},
          {"type", c.type},
          {"studentCount", c.student_count},
          {"specializeName", c.specialize_name.value_or("")},
          {"systemName", c.system_name.value_or("")},
          {"schedules", std::move(schedules)},
          {"allowedApps", allowedApps}};
}

std::vector<std::int64_t> IntColumn(const std::vector<db::Row>& rows) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.Int(0));
  return out;
}

}  // namespace

http::Handler ListActiveSchedulesHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    db::ojson items = db::ojson::array();
    try {
      std::vector<std::int64_t> ids =
          IntColumn(db.Query("SELECT DISTINCT class_rk_id FROM class_schedules ORDER BY class_rk_id"));
      if (!ids.empty()) {
        auto classes = db::From<models::Class>(db).Where("rk_id IN ?", {ids}).Order("rk_id ASC").Find();
        auto rows = db::From<ClassSchedule>(db)
                        .Where("class_rk_id IN ?", {ids})
                        .Order("day_of_week, start_time, id")
                        .Find();
        auto apps = db::From<models::ClassAllowedApp>(db).Where("class_rk_id IN ?", {ids}).Find();

        std::map<std::int64_t, std::vector<ClassSchedule>> byClass;
        for (auto& r : rows) byClass[r.class_rk_id].push_back(std::move(r));
        std::map<std::int64_t, std::string> keywords;
        for (auto& a : apps) keywords[a.class_rk_id] = std::move(a.keywords);
        // Rows of a class that no longer exists are not shown.
        for (const auto& c : classes) items.push_back(ClassWithSchedules(c, byClass[c.rk_id], keywords[c.rk_id]));
      }
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"data", std::move(items)}});
  };
}

http::Handler GetClassScheduleHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ClassFromPath(ctx);
    if (!cls) return;
    std::vector<ClassSchedule> rows;
    try {
      rows = db::From<ClassSchedule>(db)
                 .Where("class_rk_id = ?", {*cls})
                 .Order("day_of_week, period, start_time, id")
                 .Find();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"data", db::ToJSON(rows)}});
  };
}

http::Handler SaveClassScheduleHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ClassFromPath(ctx);
    if (!cls) return;
    std::vector<ReqSchedule> req;
    if (!DecodeSaveRequest(ctx, req)) return ctx.Error(400, "Invalid payload format");
    std::vector<ClassSchedule> rows = BuildRows(*cls, req);

    // Replace-all in one transaction: a reader sees the old or the new
    // timetable, and a failure leaves the old one whole (Tx rolls back
    // unless committed).
    std::optional<db::Tx> tx;
    try {
      tx.emplace(db.Begin());
      db::From<ClassSchedule>(*tx).Where("class_rk_id = ?", {*cls}).Delete();
    } catch (const std::exception&) {
      return ctx.Error(500, "Failed to clear old schedules");
    }
    try {
      for (size_t at = 0; at < rows.size(); at += kInsertBatch) {
        std::vector<ClassSchedule> batch(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                         rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kInsertBatch)));
        db::InsertMany(*tx, batch);
      }
    } catch (const std::exception&) {
      return ctx.Error(500, "Failed to insert new schedules");
    }
    try {
      tx->Commit();
    } catch (const std::exception&) {
      return ctx.Error(500, "Transaction commit failed");
    }
    ctx.JSON(200, {{"ok", true}, {"message", "Schedule saved successfully"}});
  };
}

http::Handler DeleteClassScheduleHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ClassFromPath(ctx);
    if (!cls) return;
    try {
      db::From<ClassSchedule>(db).Where("class_rk_id = ?", {*cls}).Delete();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"message", "Schedule deleted successfully"}});
  };
}

// A conflict is a student of the class who is also on the roster of another
// class that has a timetable; the windows themselves are not compared.
http::Handler GetClassScheduleConflictsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ClassFromPath(ctx);
    if (!cls) return;
    db::ojson conflicts = db::ojson::array();
    try {
      std::vector<std::int64_t> roster =
          IntColumn(db.Query("SELECT student_rk_id FROM class_students WHERE class_rk_id = ?", {*cls}));
      std::vector<std::int64_t> others;
      if (!roster.empty())
        others = IntColumn(db.Query(
            "SELECT DISTINCT class_rk_id FROM class_schedules WHERE class_rk_id <> ? ORDER BY class_rk_id", {*cls}));
      if (!roster.empty() && !others.empty()) {
        // Each (student, other class) membership once, by student then class.
        auto memberships = db::From<models::ClassStudent>(db)
                               .Where("class_rk_id IN ? AND student_rk_id IN ?", {others, roster})
                               .Order("student_rk_id ASC, class_rk_id ASC")
                               .Find();
        std::set<std::int64_t> studentIds, classIds;
        for (const auto& m : memberships) {
          studentIds.insert(m.student_rk_id);
          classIds.insert(m.class_rk_id);
        }
        // Names are side reads: a student or class whose row is missing or
        // cannot be read is left out.
        std::map<std::int64_t, models::Student> students;
        std::map<std::int64_t, models::Class> classes;
        if (!memberships.empty()) {
          try {
            for (auto& s : db::From<models::Student>(db)
                               .Where("rk_id IN ?", {std::vector<std::int64_t>(studentIds.begin(), studentIds.end())})
                               .Find())
              students.emplace(s.rk_id, std::move(s));
            for (auto& c : db::From<models::Class>(db)
                               .Where("rk_id IN ?", {std::vector<std::int64_t>(classIds.begin(), classIds.end())})
                               .Find())
              classes.emplace(c.rk_id, std::move(c));
          } catch (const std::exception&) {
          }
        }
        for (const auto& m : memberships) {
          auto s = students.find(m.student_rk_id);
          auto c = classes.find(m.class_rk_id);
          if (s == students.end() || c == classes.end()) continue;
          conflicts.push_back({{"studentRkId", s->second.rk_id},
                               {"fullName", s->second.full_name},
                               {"studentCode", s->second.student_code},
                               {"conflictClassRkId", c->second.rk_id},
                               {"conflictClassName", c->second.name},
                               {"conflictClassCode", c->second.class_code}});
        }
      }
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    const bool ok = conflicts.empty();
    ctx.JSON(200, {{"conflicts", std::move(conflicts)}, {"ok", ok}});
  };
}

// Adds the standard shifts on Monday to Friday wherever the class has no row
// for that day and period yet. Not atomic against a concurrent save.
http::Handler ApplyScheduleTemplateHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto cls = ClassFromPath(ctx);
    if (!cls) return;
    // The (day, period) pairs the class already has. A failed read counts
    // as none.
    std::set<std::pair<std::int64_t, std::int64_t>> existing;
    try {
      for (const auto& r : db.Query("SELECT day_of_week, period FROM class_schedules WHERE class_rk_id = ? "
                                    "AND day_of_week BETWEEN 0 AND 4",
                                    {*cls}))
        existing.emplace(r.Int(0), r.Int(1));
    } catch (const std::exception&) {
    }
    std::vector<ClassSchedule> rows;
    int skipped = 0;
    for (int day = 0; day < kTemplateDays; ++day) {
      for (const Shift& shift : kStandardShiftTemplate) {
        if (existing.count({day, shift.period})) {
          ++skipped;
          continue;
        }
        ClassSchedule row;
        row.class_rk_id = *cls;
        row.day_of_week = day;
        row.period = shift.period;
        row.start_time = shift.start;
        row.end_time = shift.end;
        row.course_id = 0;
        row.is_active = true;
        rows.push_back(std::move(row));
      }
    }
    // One statement: a failure adds nothing rather than part of the week.
    try {
      db::InsertMany(db, rows);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"created", rows.size()}, {"skipped", skipped}});
  };
}

}  // namespace tolvane::handlers
