// Named, reusable keyword lists that staff apply to classes and exam rooms.
// Keywords are kept in the normal form of normalizeKeywordCSV.
#pragma once

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

http::Handler ListAppTemplatesHandler(db::DB& db);   // GET    /api/app-templates
http::Handler CreateAppTemplateHandler(db::DB& db);  // POST   /api/app-templates
http::Handler UpdateAppTemplateHandler(db::DB& db);  // PATCH  /api/app-templates/:id
http::Handler DeleteAppTemplateHandler(db::DB& db);  // DELETE /api/app-templates/:id

}  // namespace tolvane::handlers
