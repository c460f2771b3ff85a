// JSON forms and declarations of the records.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>

#include "models/models.h"

namespace tolvane::models {
namespace {

using namespace std::chrono;

using testsupport::InZone;

// Collects the top-level keys in the order the object iterates them, which is how the tests pin
// the order of fields.
std::vector<std::string> Keys(const db::ojson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Secret columns never reach JSON: the password hash, the raw ssid and bssid key fields, the reset
// token, the encrypted access token and processKey. Keys come out in camelCase and in the fixed
// order checked here.
TEST(ModelsJson, HiddenColumnsNeverAppear) {
  StaffAccount a;
  a.email = "t@school.edu";
  a.password_hash = "$2a$10$secret";
  EXPECT_EQ(Keys(db::ToJSON(a)), (std::vector<std::string>{"id", "createdAt", "updatedAt", "email", "fullName",
                                                           "mustChangePassword", "isActive"}));

  AcceptedWifi w;
  w.ssid_key = "lab";
  w.bssid_key = "aabbccddeeff";
  EXPECT_EQ(Keys(db::ToJSON(w)), (std::vector<std::string>{"id", "ssid", "bssid", "createdAt"}));

  WifiPoolEntry p;
  p.ssid_key = "lab";
  p.bssid_key = "aabbccddeeff";
  auto pj = db::ToJSON(p);
  EXPECT_FALSE(pj.contains("ssidKey") || pj.contains("bssidKey") || pj.contains("ssid_key"));

  PasswordResetToken t;
  t.token = "123456";
  // The whole dump is searched, so the token value must not appear under any key.
  EXPECT_FALSE(db::ToJSON(t).dump().find("123456") != std::string::npos);
  StaffGitHubAuth g;
  g.access_token_enc = "enc";
  EXPECT_EQ(db::ToJSON(g).dump().find("enc\""), std::string::npos);
  EXPECT_FALSE(db::ToJSON(AppPoolEntry{}).contains("processKey"));
}

// Unset optional fields are left out entirely. An optional holding the zero Time counts as empty
// too, so only assignedPaperId is added.
TEST(ModelsJson, OmittedWhenEmpty) {
  ExamRoomStudent s;
  s.id = 1;
  s.exam_room_id = 2;
  s.student_rk_id = 3;
  EXPECT_EQ(db::ToJSON(s).dump(), R"({"id":1,"examRoomId":2,"studentRkId":3})");
  s.assigned_paper_id = 9;
  s.paper_scheduled_at = Time{};  // present but the zero time: still empty
  EXPECT_EQ(Keys(db::ToJSON(s)), (std::vector<std::string>{"id", "examRoomId", "studentRkId", "assignedPaperId"}));

  AppPoolEntry e;
  e.last_student_rk_id = 5;
  auto ej = db::ToJSON(e);
  EXPECT_FALSE(ej.contains("lastClassRkId"));
  EXPECT_EQ(ej["lastStudentRkId"], 5);
  e.last_class_rk_id = 7;
  EXPECT_EQ(db::ToJSON(e)["lastClassRkId"], 7);

  // A JSON-only key sits after examRoomId and is left out when empty.
  StaffGitHubRepo r;
  // A non-empty examRoomName comes right after examRoomId. Clearing both drops both keys, while
  // publishMode keeps its default "room".
  r.exam_room_id = 4;
  r.exam_room_name = "Phòng 1";
  auto keys = Keys(db::ToJSON(r));
  auto at = std::find(keys.begin(), keys.end(), "examRoomId");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(*(at + 1), "examRoomName");
  r.exam_room_name.clear();
  r.exam_room_id.reset();
  auto rj = db::ToJSON(r);
  EXPECT_FALSE(rj.contains("examRoomName") || rj.contains("examRoomId") || rj.contains("submissionId") ||
               rj.contains("studentLabel"));
  EXPECT_EQ(rj["publishMode"], "room");
}

// Nullable fields are written as JSON null when unset. A set value is written as-is, so an empty
// phone gives "" and not null.
TEST(ModelsJson, NullableValuesAreNull) {
  Student s;
  s.rk_id = 10;
  auto j = db::ToJSON(s);
  EXPECT_TRUE(j["phone"].is_null());
  EXPECT_TRUE(j["dateOfBirth"].is_null());
  EXPECT_TRUE(j["gender"].is_null());
  s.gender = 1;
  s.phone = "";
  j = db::ToJSON(s);
  EXPECT_EQ(j["gender"], 1);
  EXPECT_EQ(j["phone"], "");
}

// Times are written in the process's local zone with its offset, and trailing zeros of the
// fraction are dropped, so 120 ms becomes ".12". The zero Time has its own fixed text ending in Z.
// Unset ExamRoom fields show their defaults "draft" and "main".
TEST(ModelsJson, TimesInLocalZoneWithTrailingZerosDropped) {
  InZone zone("Asia/Ho_Chi_Minh");
  GuideLink g;
  g.created_at = Time(seconds(1714959000) + milliseconds(120));
  g.updated_at = Time(seconds(1714959000));
  auto j = db::ToJSON(g);
  EXPECT_EQ(j["createdAt"], "2024-05-06T08:30:00.12+07:00");
  EXPECT_EQ(j["updatedAt"], "2024-05-06T08:30:00+07:00");

  ExamRoom room;  // never-set times
  EXPECT_EQ(db::ToJSON(room)["startTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(db::ToJSON(room)["status"], "draft");
  EXPECT_EQ(db::ToJSON(room)["gitBranch"], "main");
}

// AllTables lists tables in migration order. CreateSQL writes a composite primary key and one
// index per key column, named idx_<table>_<column>. StudentSession instead declares a single
// unique four-column index with its own name.
TEST(ModelsSchema, TablesInMigrationOrderWithDerivedIndexNames) {
  std::vector<std::string> names;
  for (const auto* t : AllTables()) names.push_back(t->name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "classes", "students", "class_students", "class_schedules", "class_courses",
                       "class_allowed_apps", "app_pool", "app_templates", "wifi_pool", "accepted_wifis",
                       "student_sessions", "attendance_results", "staff_accounts", "email_domains",
                       "password_reset_tokens", "chat_messages", "exam_rooms", "exam_papers", "exam_paper_resources",
                       "exam_room_students", "exam_submissions", "staff_github_auth", "staff_github_repos",
                       "system_settings", "guide_links", "app_downloads", "app_guides"}));

  const db::TableSchema& cs = ClassStudent::Meta().schema();
  EXPECT_EQ(cs.primary_key, (std::vector<std::string>{"class_rk_id", "student_rk_id"}));
  EXPECT_EQ(cs.CreateSQL(),
            "CREATE TABLE `class_students` (`class_rk_id` bigint NOT NULL, `student_rk_id` bigint NOT NULL, "
            "PRIMARY KEY (`class_rk_id`, `student_rk_id`), INDEX `idx_class_students_class_rk_id` (`class_rk_id`), "
            "INDEX `idx_class_students_student_rk_id` (`student_rk_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
            "COLLATE=utf8mb4_unicode_ci");

  const db::TableSchema& ss = StudentSession::Meta().schema();
  ASSERT_EQ(ss.indexes.size(), 1u);
  EXPECT_EQ(ss.indexes[0].name, "idx_student_session");
  EXPECT_TRUE(ss.indexes[0].unique);
  EXPECT_EQ(ss.indexes[0].columns, (std::vector<std::string>{"student_rk_id", "class_rk_id", "session_date", "period"}));
}

}  // namespace
}  // namespace tolvane::models
