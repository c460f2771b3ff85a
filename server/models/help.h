// Records of the help catalogue: guide links, application guides (the same
// shape) and downloadable applications.
#pragma once

#include <cstdint>
#include <string>

#include "db/orm.h"
#include "util/clock.h"

namespace tolvane::models {

// A titled guide link stored in guide_links; it has the same fields as AppGuide.
struct GuideLink {
  static constexpr const char* TableName = "guide_links";
  static const db::Table<GuideLink>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string title;
  std::string url;
};

// A titled link to an application guide, kept in its own table, app_guides.
struct AppGuide {
  static constexpr const char* TableName = "app_guides";
  static const db::Table<AppGuide>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string title;
  std::string url;
};

// A downloadable application. Its name and download_url columns are required, while description
// and platform may be empty.
struct AppDownload {
  static constexpr const char* TableName = "app_downloads";
  static const db::Table<AppDownload>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string name;
  std::string description;
  std::string download_url;
  std::string platform;
};

}  // namespace tolvane::models
