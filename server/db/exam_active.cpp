/*
 * Finds the student's enrollment in a published exam room whose window holds the current moment,
 * then loads that room and, when one is assigned, its paper. The enrollment SQL is built from the
 * model's column list, so FromRow reads the row back in declared order. A failed enrollment or
 * room read gives nullopt; a failed paper read only leaves Paper empty.
 */
#include "db/exam_active.h"

#include "db/orm.h"

namespace tolvane::db {
namespace {

// "SELECT ers.`id`, ers.`exam_room_id`, ... FROM exam_room_students AS ers JOIN ...":
// the enrollment's columns in declared order, so that FromRow maps them.
const std::string& EnrollmentQuery() {
  // Built once on first call; the static makes later calls reuse the text, which also reuses each
  // connection's cached prepared statement.
  static const std::string sql = [] {
    std::string cols;
    for (const auto& c : models::ExamRoomStudent::Meta().columns()) {
      if (!cols.empty()) cols += ", ";
      cols += "ers." + QuoteIdent(c.def.name);
    }
    return "SELECT " + cols +
           " FROM exam_room_students AS ers JOIN exam_rooms er ON er.id = ers.exam_room_id"
           " WHERE ers.student_rk_id = ? AND er.status = ? AND er.start_time <= ? AND er.end_time >= ?"
           " ORDER BY er.start_time DESC, ers.id ASC LIMIT 1";
  }();
  return sql;
}

}  // namespace

std::optional<ActiveExamInfo> FindActiveExamForStudent(Executor& db, std::int64_t studentRkId) {
  if (studentRkId <= 0) return std::nullopt;
  const Time now = clock::Now();
  ActiveExamInfo info;
  try {
    // One captured now fills both bounds, so start and end are tested against the same instant.
    auto row = db.QueryRow(EnrollmentQuery(), {studentRkId, "ready", now, now});
    if (!row) return std::nullopt;
    info.Enrollment = FromRow<models::ExamRoomStudent>(*row);
    auto room = From<models::ExamRoom>(db).Where("id = ?", {info.Enrollment.exam_room_id}).First();
    if (!room) return std::nullopt;
    info.Room = std::move(*room);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (info.Enrollment.assigned_paper_id) {
    try {
      // A failure here is swallowed on purpose, so the room and enrollment are still returned.
      info.Paper = From<models::ExamPaper>(db).Where("id = ?", {*info.Enrollment.assigned_paper_id}).First();
    } catch (const std::exception&) {
    }
  }
  return info;
}

}  // namespace tolvane::db
