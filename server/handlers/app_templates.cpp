/*
 * Serves create, read, update and delete over AppTemplate rows. Create and update trim the name
 * and description, pass keywords through normalizeKeywordCSV, and reject a blank name or a keyword
 * text that normalizes to nothing. Update reads the row first, changes only the fields present in
 * the body and then saves the whole row. Deletion answers ok whether or not a row matched.
 */
#include "handlers/app_templates.h"

#include "db/orm.h"
#include "handlers/app_policy.h"
#include "handlers/common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "models/models.h"
#include "util/unicode.h"

namespace tolvane::handlers {

using models::AppTemplate;

http::Handler ListAppTemplatesHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    try {
      // The whole table is returned sorted by name, with no limit; a read failure answers 500.
      ctx.JSON(200, {{"data", db::ToJSON(db::From<AppTemplate>(db).Order("name asc").Find())}});
    } catch (const std::exception& e) {
      ctx.Error(500, e.what());
    }
  };
}

http::Handler CreateAppTemplateHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::string name, description, keywords;
    if (!http::DecodeBody(ctx, {{"name", &name}, {"description", &description}, {"keywords", &keywords}}))
      return ctx.Error(400, "Invalid payload");
    AppTemplate t;
    t.name = util::TrimSpaceUnicode(name);
    if (t.name.empty()) return ctx.Error(400, "name required");
    // A text of only commas and spaces, such as " , ,", normalizes to "" and is rejected.
    t.keywords = normalizeKeywordCSV(keywords);
    if (t.keywords.empty()) return ctx.Error(400, "keywords required");
    t.description = util::TrimSpaceUnicode(description);
    try {
      db::Insert(db, t);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(t)}});
  };
}

http::Handler UpdateAppTemplateHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // A path value that is not a decimal number selects no row.
    std::optional<AppTemplate> t;
    // Each field is optional so that an absent field is told apart from an empty one: only fields
    // present in the body change, and then the whole row is saved.
    if (auto id = ParseUint(ctx.param("id"))) {
      try {
        t = db::From<AppTemplate>(db).Where("id = ?", {*id}).First();
      } catch (const std::exception& e) {
        return ctx.Error(500, e.what());
      }
    }
    // This is checked before the body is read, so a bad id or a missing row answers 404 whatever
    // the body holds.
    if (!t) return ctx.Error(404, "not found");

    std::optional<std::string> name, description, keywords;
    if (!http::DecodeBody(ctx, {{"name", &name}, {"description", &description}, {"keywords", &keywords}}))
      return ctx.Error(400, "Invalid payload");
    if (name) {
      t->name = util::TrimSpaceUnicode(*name);
      if (t->name.empty()) return ctx.Error(400, "name required");
    }
    if (keywords) {
      t->keywords = normalizeKeywordCSV(*keywords);
      if (t->keywords.empty()) return ctx.Error(400, "keywords required");
    }
    if (description) t->description = util::TrimSpaceUnicode(*description);
    try {
      db::Save(db, *t);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(*t)}});
  };
}

http::Handler DeleteAppTemplateHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // Invalid ids and ids with no row both answer ok, so repeating a delete does no harm.
    if (auto id = ParseUint(ctx.param("id"))) {
      try {
        db::From<AppTemplate>(db).Where("id = ?", {*id}).Delete();
      } catch (const std::exception& e) {
        return ctx.Error(500, e.what());
      }
    }
    ctx.JSON(200, {{"ok", true}});
  };
}

}  // namespace tolvane::handlers
