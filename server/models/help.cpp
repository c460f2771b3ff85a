/*
 * Declares the three help-catalogue tables. Each is built once by a static in its Meta() and
 * carries an id plus automatic creation and update times.
 */
#include "models/help.h"

namespace tolvane::models {

using namespace db::col;

// Same columns, types and JSON keys as AppGuide; only the table name differs.
const db::Table<GuideLink>& GuideLink::Meta() {
  static const auto t = db::Table<GuideLink>(TableName)
                            .Col(&GuideLink::id, "id", Id(), "id")
                            .Col(&GuideLink::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&GuideLink::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Col(&GuideLink::title, "title", Varchar(512).NotNull(), "title")
                            .Col(&GuideLink::url, "url", Varchar(1024).NotNull(), "url")
                            .Done();
  return t;
}

const db::Table<AppGuide>& AppGuide::Meta() {
  static const auto t = db::Table<AppGuide>(TableName)
                            .Col(&AppGuide::id, "id", Id(), "id")
                            .Col(&AppGuide::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&AppGuide::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Col(&AppGuide::title, "title", Varchar(512).NotNull(), "title")
                            .Col(&AppGuide::url, "url", Varchar(1024).NotNull(), "url")
                            .Done();
  return t;
}

// description and platform are the only columns here without NotNull; name and download_url must
// be present.
const db::Table<AppDownload>& AppDownload::Meta() {
  static const auto t = db::Table<AppDownload>(TableName)
                            .Col(&AppDownload::id, "id", Id(), "id")
                            .Col(&AppDownload::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&AppDownload::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Col(&AppDownload::name, "name", Varchar(255).NotNull(), "name")
                            .Col(&AppDownload::description, "description", Varchar(512), "description")
                            .Col(&AppDownload::download_url, "download_url", Varchar(1024).NotNull(), "downloadUrl")
                            .Col(&AppDownload::platform, "platform", Varchar(64), "platform")
                            .Done();
  return t;
}

}  // namespace tolvane::models
