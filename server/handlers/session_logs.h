// Online and offline time of students: the clients' periodic reports, the
// teachers' list of a class's session rows for a date and period, and who in
// a class holds a socket right now.
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

// POST /api/student/sync-log (public).
http::Handler SyncStudentSessionLogHandler(db::DB& db);
// GET /api/classes/:rkId/session-logs?date=&period= (staff).
http::Handler ListClassSessionLogsHandler(db::DB& db);
// GET /api/classes/:rkId/online-students (staff).
http::Handler GetOnlineStudentsHandler();

// The rule of a session row's network list: ssids is the list joined with
// ","; true when one of its pieces, trimmed of white space, equals name
// exactly (letter case counts; name itself is not trimmed).
bool wifiListHas(std::string_view ssids, std::string_view name);
// The list with name appended ("name" alone when the list is empty), or the
// list unchanged when name is empty or already listed.
std::string wifiListWith(std::string_view ssids, std::string_view name);

}  // namespace tolvane::handlers
