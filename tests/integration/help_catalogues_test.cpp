// The three help catalogues share one implementation; each test runs over
// all of them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/auth.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/test_db.h"
#include "support/test_server.h"
#include "util/clock.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testsupport::HeaderList;
using testsupport::TestServer;

struct FamilyCase {
  const char* staff_path;
  const char* public_path;
  // full is posted as a valid create body, and each key in it is expected back in the response
  // row.
  json full;       // a complete body
  json missing;    // a body without a required field
  const char* required_message;
  const char* not_found_message;
};

// Each entry pairs a catalogue's staff and public paths with its bodies and expected error
// messages.
const FamilyCase kFamilies[] = {
    {"/api/guide-links", "/api/public/guide-links", {{"title", "Quy chế"}, {"url", "https://x.edu/a.pdf"}},
     {{"title", "Quy chế"}, {"url", ""}}, "Tiêu đề và đường dẫn không được để trống", "Không tìm thấy tài liệu"},
    {"/api/app-guides", "/api/public/app-guides", {{"title", "Cài đặt"}, {"url", "https://x.edu/b.pdf"}},
     {{"url", "https://x.edu/b.pdf"}}, "Tiêu đề và đường dẫn không được để trống",
     "Không tìm thấy tài liệu hướng dẫn"},
    {"/api/app-downloads", "/api/public/app-downloads",
     {{"name", "Tolvane"}, {"description", "Bản Windows"}, {"downloadUrl", "https://x.edu/t.exe"}, {"platform", "windows"}},
     {{"name", "Tolvane"}, {"downloadUrl", ""}}, "Tên ứng dụng và đường dẫn tải không được để trống",
     "Không tìm thấy ứng dụng"},
};

class HelpCatalogueTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ::setenv("JWT_SECRET", "help-secret", 1);
    ::setenv("SUPER_ADMIN_EMAIL", "admin@school.edu.vn", 1);
  }
  void TearDown() override {
    ::unsetenv("JWT_SECRET");
    ::unsetenv("SUPER_ADMIN_EMAIL");
  }
  // Headers carry a bearer token issued for an account with this email and id, plus a JSON content
  // type.
  static HeaderList As(const std::string& email, std::uint64_t id = 1) {
    models::StaffAccount a;
    a.id = id;
    a.email = email;
    return {{"Authorization", "Bearer " + auth::IssueToken(a)}, {"Content-Type", "application/json"}};
  }
};

TEST_F(HelpCatalogueTest, SuperAdministratorWritesEverybodyReadsNewestFirst) {
  TestServer server;
  auto& c = server.client();
  const auto admin = As("admin@school.edu.vn");
  for (const auto& f : kFamilies) {
    auto first = c.PostJSON(f.staff_path, f.full, admin);
    ASSERT_EQ(first.status, 200) << f.staff_path << first.body;
    EXPECT_EQ(first.json()["ok"], true);
    json row = first.json()["data"];
    for (auto& [k, v] : f.full.items()) EXPECT_EQ(row[k], v) << k;
    EXPECT_TRUE(row.contains("createdAt") && row.contains("updatedAt"));

    // Moving the clock one second ahead gives the second row a later time, so newest-first order
    // is testable.
    clock::SetForTesting(clock::Now() + std::chrono::seconds(1));
    auto second = c.PostJSON(f.staff_path, f.full, admin);
    clock::ResetForTesting();
    auto staff_list = c.Get(f.staff_path, admin);
    auto public_list = c.Get(f.public_path);
    EXPECT_EQ(public_list.status, 200);
    // The staff and public lists return identical bodies.
    EXPECT_EQ(staff_list.body, public_list.body);
    ASSERT_EQ(public_list.json()["data"].size(), 2u);
    EXPECT_EQ(public_list.json()["data"][0]["id"], second.json()["data"]["id"]);
  }
}

TEST_F(HelpCatalogueTest, OrderOfChecksAndMessages) {
  TestServer server;
  auto& c = server.client();
  const auto admin = As("admin@school.edu.vn");
  const auto teacher = As("teacher@school.edu.vn", 2);
  // This email differs from the configured one only in letter case and is refused, since the
  // comparison is exact.
  const auto admin_upper = As("Admin@school.edu.vn", 3);  // equality is byte for byte
  for (const auto& f : kFamilies) {
    std::string base = f.staff_path;
    auto created = c.PostJSON(base, f.full, admin).json()["data"];
    std::string id_path = base + "/" + std::to_string(created["id"].get<std::uint64_t>());
    // The cases fix the order of checks: permission before id parsing (a teacher on /abc gets
    // 403), id parsing before lookup (2^32 and -1 are invalid), lookup before body parsing (a
    // missing id with bad JSON gets 404), and body parsing before required fields ("[]" is valid
    // JSON but not an object).
    struct {
      const char* method;
      std::string path;
      std::string body;
      HeaderList headers;
      int status;
      std::string error;
    } cases[] = {
        {"POST", base, f.full.dump(), teacher, 403, "Bạn không có quyền thực hiện chức năng này"},
        {"POST", base, f.full.dump(), admin_upper, 403, "Bạn không có quyền thực hiện chức năng này"},
        {"DELETE", base + "/abc", "", teacher, 403, "Bạn không có quyền thực hiện chức năng này"},
        {"PUT", base + "/4294967296", f.full.dump(), admin, 400, "Invalid ID"},
        {"PUT", base + "/-1", f.full.dump(), admin, 400, "Invalid ID"},
        {"DELETE", base + "/abc", "", admin, 400, "Invalid ID"},
        {"PUT", base + "/999999", "{not json", admin, 404, f.not_found_message},
        {"DELETE", base + "/999999", "", admin, 404, f.not_found_message},
        {"PUT", id_path, "{not json", admin, 400, "Invalid request body"},
        {"POST", base, "[]", admin, 400, "Invalid request body"},
        {"POST", base, f.missing.dump(), admin, 400, f.required_message},
        {"PUT", id_path, f.missing.dump(), admin, 400, f.required_message},
    };
    for (const auto& tc : cases) {
      auto r = c.Request(tc.method, tc.path, tc.body, tc.headers);
      EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << tc.body;
      EXPECT_EQ(r.json()["error"], tc.error) << tc.method << " " << tc.path;
    }
    // Lists stay open to every staff member and to the public.
    EXPECT_EQ(c.Get(base, teacher).status, 200);
    // A successful delete returns exactly {"ok":true}.
    EXPECT_EQ(c.Request("DELETE", id_path, "", admin).body, R"({"ok":true})");
    // The one row created in this loop has been deleted, so the public list is empty again.
    EXPECT_EQ(c.Get(f.public_path).json()["data"].size(), 0u);
  }
}

TEST_F(HelpCatalogueTest, UpdateReplacesEveryFieldAndNobodyWritesWithoutASuperAdministrator) {
  TestServer server;
  auto& c = server.client();
  const auto admin = As("admin@school.edu.vn");
  auto created = c.PostJSON("/api/app-downloads", kFamilies[2].full, admin).json()["data"];
  std::string path = "/api/app-downloads/" + std::to_string(created["id"].get<std::uint64_t>());
  // The update omits description and platform.
  auto updated = c.Request("PUT", path, json{{"name", "Tolvane 2"}, {"downloadUrl", "https://x.edu/t2.exe"}}.dump(), admin);
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto row = updated.json()["data"];
  EXPECT_EQ(row["name"], "Tolvane 2");
  // Fields left out of an update are cleared to empty, and that is also what gets stored.
  EXPECT_EQ(row["description"], "");
  EXPECT_EQ(row["platform"], "");
  auto stored = db::From<models::AppDownload>(Db()).First();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->platform, "");
  EXPECT_EQ(stored->name, "Tolvane 2");

  ::setenv("SUPER_ADMIN_EMAIL", "", 1);
  EXPECT_EQ(c.PostJSON("/api/guide-links", kFamilies[0].full, admin).status, 403);
  EXPECT_EQ(c.Get("/api/guide-links", admin).status, 200);
}

}  // namespace
}  // namespace tolvane
