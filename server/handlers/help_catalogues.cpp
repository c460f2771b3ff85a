// One implementation serves the three catalogues; a Family says what differs:
// the record, how its fields come from a body, which are required, and the
// messages.
#include "handlers/help_catalogues.h"

#include "db/orm.h"
#include "handlers/common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "models/models.h"

namespace tolvane::handlers {
namespace {

// The user-facing error texts of one catalogue; the required text answers a body that parses but
// lacks a mandatory field.
struct Messages {
  const char* list_failed;
  const char* not_found;
  const char* required;
  const char* create_failed;
  const char* update_failed;
  const char* delete_failed;
};

// Binds a record type to its texts, its body decoder and its completeness test, so List, Create,
// Update and Delete stay generic; handlers keep a reference to it, so each instance lives at
// namespace scope for the whole run.
template <class T>
struct Family {
  Messages text;
  // Replaces every field of the family with the body's values (absent ones
  // become empty); false when the body cannot be parsed.
  bool (*decode)(const http::Context&, T&);
  // Runs after decode, so on update it judges the row as it will be saved, not the row read from
  // storage.
  bool (*complete)(const T&);
};

// Guide links and application guides share their shape: a title and a URL.
template <class T>
bool DecodeTitleUrl(const http::Context& ctx, T& row) {
  // Decodes into locals first, so a body that fails to parse leaves the row as it was.
  std::string title, url;
  if (!http::DecodeBody(ctx, {{"title", &title}, {"url", &url}})) return false;
  row.title = std::move(title);
  row.url = std::move(url);
  return true;
}
template <class T>
bool HasTitleUrl(const T& row) {
  return !row.title.empty() && !row.url.empty();
}

bool DecodeDownload(const http::Context& ctx, models::AppDownload& row) {
  std::string name, description, download_url, platform;
  if (!http::DecodeBody(ctx, {{"name", &name},
                              {"description", &description},
                              {"downloadUrl", &download_url},
                              {"platform", &platform}}))
    return false;
  row.name = std::move(name);
  row.description = std::move(description);
  row.download_url = std::move(download_url);
  row.platform = std::move(platform);
  return true;
}
// Description and platform may stay empty; only the name and the download URL are required.
bool HasNameUrl(const models::AppDownload& row) { return !row.name.empty() && !row.download_url.empty(); }

const Family<models::GuideLink> kGuideLinks{
    {"Không thể tải danh sách tài liệu", "Không tìm thấy tài liệu", "Tiêu đề và đường dẫn không được để trống",
     "Lưu tài liệu thất bại", "Cập nhật tài liệu thất bại", "Xóa tài liệu thất bại"},
    DecodeTitleUrl<models::GuideLink>, HasTitleUrl<models::GuideLink>};

const Family<models::AppGuide> kAppGuides{
    {"Không thể tải danh sách tài liệu hướng dẫn", "Không tìm thấy tài liệu hướng dẫn",
     "Tiêu đề và đường dẫn không được để trống", "Lưu tài liệu hướng dẫn thất bại",
     "Cập nhật tài liệu hướng dẫn thất bại", "Xóa tài liệu hướng dẫn thất bại"},
    DecodeTitleUrl<models::AppGuide>, HasTitleUrl<models::AppGuide>};

const Family<models::AppDownload> kAppDownloads{
    {"Không thể tải danh sách ứng dụng", "Không tìm thấy ứng dụng",
     "Tên ứng dụng và đường dẫn tải không được để trống", "Lưu ứng dụng thất bại", "Cập nhật ứng dụng thất bại",
     "Xóa ứng dụng thất bại"},
    DecodeDownload, HasNameUrl};

// One 403 text shared by all three catalogues.
constexpr const char* kForbidden = "Bạn không có quyền thực hiện chức năng này";

template <class T>
http::Handler List(db::DB& db, const Family<T>& family) {
  // Captures db and family by reference: db must outlive the handler, and the family constants
  // already do.
  return [&db, &family](http::Context& ctx) {
    try {
      // Newest first; the id breaks ties between rows created at the same instant.
      auto rows = db::From<T>(db).Order("created_at DESC, id DESC").Find();
      ctx.JSON(200, {{"data", db::ToJSON(rows)}});
    } catch (const std::exception&) {
      ctx.Error(500, family.text.list_failed);
    }
  };
}

// The checks common to update and delete, in their order: the
// super-administrator, the id, the row. Answers and returns nullopt when one fails.
template <class T>
std::optional<T> LoadForWrite(db::DB& db, const Family<T>& family, http::Context& ctx) {
  // Authorisation runs before the id is read, so a non-admin gets 403 even when the id is
  // malformed.
  if (!isSuperAdmin(ctx)) {
    ctx.Error(403, kForbidden);
    return std::nullopt;
  }
  // The id must be an unsigned number that fits in 32 bits: "4294967296", "-1" or "abc" each
  // answer 400.
  auto id = ParseUint(ctx.param("id"), 32);
  if (!id) {
    ctx.Error(400, "Invalid ID");
    return std::nullopt;
  }
  std::optional<T> row;
  // A failed read leaves row empty, so a storage error and a missing row both answer 404 with the
  // not-found text.
  try {
    row = db::From<T>(db).Where("id = ?", {*id}).First();
  } catch (const std::exception&) {
  }
  if (!row) ctx.Error(404, family.text.not_found);
  return row;
}

template <class T>
http::Handler Create(db::DB& db, const Family<T>& family) {
  return [&db, &family](http::Context& ctx) {
    if (!isSuperAdmin(ctx)) return ctx.Error(403, kForbidden);
    // Value-initialised, so every field the decoder does not set starts at zero or empty.
    T row{};
    // Body errors are checked before the required fields, so malformed JSON and a missing title
    // get different 400 texts.
    if (!family.decode(ctx, row)) return ctx.Error(400, "Invalid request body");
    if (!family.complete(row)) return ctx.Error(400, family.text.required);
    try {
      db::Insert(db, row);
    } catch (const std::exception&) {
      return ctx.Error(500, family.text.create_failed);
    }
    ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(row)}});
  };
}

template <class T>
http::Handler Update(db::DB& db, const Family<T>& family) {
  return [&db, &family](http::Context& ctx) {
    std::optional<T> row = LoadForWrite(db, family, ctx);
    if (!row) return;
    // Decode overwrites every family field, so an update is a full replacement: a body with only a
    // title empties the URL and then fails the required check with 400.
    if (!family.decode(ctx, *row)) return ctx.Error(400, "Invalid request body");
    if (!family.complete(*row)) return ctx.Error(400, family.text.required);
    try {
      // The row keeps the id read by LoadForWrite; only the family's fields have changed.
      db::Save(db, *row);
    } catch (const std::exception&) {
      return ctx.Error(500, family.text.update_failed);
    }
    ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(*row)}});
  };
}

template <class T>
http::Handler Delete(db::DB& db, const Family<T>& family) {
  return [&db, &family](http::Context& ctx) {
    // Delete makes the same admin, id and existence checks, so a missing row answers 404 instead
    // of a silent success.
    std::optional<T> row = LoadForWrite(db, family, ctx);
    if (!row) return;
    try {
      db::From<T>(db).Where("id = ?", {row->id}).Delete();
    } catch (const std::exception&) {
      return ctx.Error(500, family.text.delete_failed);
    }
    ctx.JSON(200, {{"ok", true}});
  };
}

}  // namespace

// The staff and public list handlers build the same closure over the same family; they differ only
// in name.
http::Handler ListGuideLinksHandler(db::DB& db) { return List(db, kGuideLinks); }
http::Handler ListGuideLinksPublicHandler(db::DB& db) { return List(db, kGuideLinks); }
http::Handler CreateGuideLinkHandler(db::DB& db) { return Create(db, kGuideLinks); }
http::Handler UpdateGuideLinkHandler(db::DB& db) { return Update(db, kGuideLinks); }
http::Handler DeleteGuideLinkHandler(db::DB& db) { return Delete(db, kGuideLinks); }

http::Handler ListAppGuidesHandler(db::DB& db) { return List(db, kAppGuides); }
http::Handler ListAppGuidesPublicHandler(db::DB& db) { return List(db, kAppGuides); }
http::Handler CreateAppGuideHandler(db::DB& db) { return Create(db, kAppGuides); }
http::Handler UpdateAppGuideHandler(db::DB& db) { return Update(db, kAppGuides); }
http::Handler DeleteAppGuideHandler(db::DB& db) { return Delete(db, kAppGuides); }

http::Handler ListAppDownloadsHandler(db::DB& db) { return List(db, kAppDownloads); }
http::Handler ListAppDownloadsPublicHandler(db::DB& db) { return List(db, kAppDownloads); }
http::Handler CreateAppDownloadHandler(db::DB& db) { return Create(db, kAppDownloads); }
http::Handler UpdateAppDownloadHandler(db::DB& db) { return Update(db, kAppDownloads); }
http::Handler DeleteAppDownloadHandler(db::DB& db) { return Delete(db, kAppDownloads); }

}  // namespace tolvane::handlers
