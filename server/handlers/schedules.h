// Timetable management for staff: the classes that have a timetable, one
// class's timetable, replacing and deleting it, pre-filling it from the
// standard four-shift day, and the students who also sit in other classes
// with a timetable. Every route takes a staff token; a path rkId that is not
// a decimal 64-bit integer answers 400 "Invalid class rkId".
#pragma once

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

http::Handler ListActiveSchedulesHandler(db::DB& db);
http::Handler GetClassScheduleHandler(db::DB& db);
http::Handler SaveClassScheduleHandler(db::DB& db);
http::Handler DeleteClassScheduleHandler(db::DB& db);
http::Handler GetClassScheduleConflictsHandler(db::DB& db);
http::Handler ApplyScheduleTemplateHandler(db::DB& db);

}  // namespace tolvane::handlers
