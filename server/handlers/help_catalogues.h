// The help catalogues: guide links, application guides and application
// downloads. Everybody may list them (staff and public lists); only the
// super-administrator creates, updates and deletes.
#pragma once

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

http::Handler ListGuideLinksHandler(db::DB& db);
http::Handler ListGuideLinksPublicHandler(db::DB& db);
http::Handler CreateGuideLinkHandler(db::DB& db);
http::Handler UpdateGuideLinkHandler(db::DB& db);
http::Handler DeleteGuideLinkHandler(db::DB& db);

http::Handler ListAppGuidesHandler(db::DB& db);
http::Handler ListAppGuidesPublicHandler(db::DB& db);
http::Handler CreateAppGuideHandler(db::DB& db);
http::Handler UpdateAppGuideHandler(db::DB& db);
http::Handler DeleteAppGuideHandler(db::DB& db);

http::Handler ListAppDownloadsHandler(db::DB& db);
http::Handler ListAppDownloadsPublicHandler(db::DB& db);
http::Handler CreateAppDownloadHandler(db::DB& db);
http::Handler UpdateAppDownloadHandler(db::DB& db);
http::Handler DeleteAppDownloadHandler(db::DB& db);

}  // namespace tolvane::handlers
