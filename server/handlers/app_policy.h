// The application policy that student clients enforce: per class a list of
// process keywords that staff maintain, during an exam the room's own list,
// and always the built-in base list of system, editor, terminal and
// input-method processes. Also the pool of processes that clients blocked,
// which staff browse to build lists.
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

// GET /api/classes/:rkId/allowed-apps?studentId= (public; a valid staff
// token switches to the staff view of the stored text).
http::Handler GetAllowedAppsHandler(db::DB& db);
// POST /api/classes/:rkId/allowed-apps (staff).
http::Handler SaveAllowedAppsHandler(db::DB& db);
// POST /api/student/report-blocked-app (public).
http::Handler ReportBlockedAppHandler(db::DB& db);
// GET /api/app-pool?q=&limit= (staff).
http::Handler ListAppPoolHandler(db::DB& db);

// The built-in keywords that end every class or exam keyword text handed to
// a client (371 entries; some repeat, some end in "-").
extern const std::string_view baseAllowedKeywords;

// keywords (already trimmed) + "," + baseAllowedKeywords, or the base list
// alone when keywords is empty.
std::string withBaseKeywords(std::string_view keywords);

// Normal form of a keyword text: pieces split at ",", trimmed and
// lower-cased, empty ones and repeats dropped, joined with ", " in the order
// of their first occurrence.
std::string normalizeKeywordCSV(std::string_view text);
// The pool key of a process name: trimmed, lower case (Unicode in both).
std::string processKey(std::string_view name);
// The key without one trailing ".exe" (when the key is at least 4 long).
std::string processKeyword(std::string_view name);

}  // namespace tolvane::handlers
