// What the student client must do right now, in one answer that it polls:
// whether monitoring is in force and why (a class in session, outside the
// timetable, not configured, or an exam), which period is running, which
// process keywords are allowed, and how today's periods look so far.
#pragma once

#include <cstdint>
#include <string>

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

// GET /api/student/status?studentRkId= (public). Reads, never writes.
http::Handler GetStudentStatusHandler(db::DB& db);

// The label of an attendance status code, for rows stored without one:
// 1 "Nghỉ có phép", 2 "Nghỉ nửa buổi", 3 "Đi học muộn", 4 "Đi học đầy đủ",
// any other code "Nghỉ không phép".
std::string attendanceLabelFallback(std::int64_t status);

}  // namespace tolvane::handlers
