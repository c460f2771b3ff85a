// The allowed-application policy, the blocked-application pool and the
// keyword templates over real HTTP.
#include "handlers/app_policy.h"
#include "monitoring_fixture.h"

namespace tolvane::monitoringtest {
namespace {

using models::AppPoolEntry;
using models::AppTemplate;
using ojson = nlohmann::ordered_json;  // answers whose key order is checked

constexpr std::int64_t kClass = 300;
constexpr std::int64_t kStudent = 7001;
// The base keyword list that client views append to a class's or exam's own keywords; expected
// strings are built from it.
const std::string kBase(handlers::baseAllowedKeywords);

class AppPolicyTest : public MonitoringTest {
 protected:
  // Staff headers plus a JSON content type, for the staff requests that carry a body.
  static HeaderList StaffJSON() {
    HeaderList h = Staff();
    h.emplace_back("Content-Type", "application/json");
    return h;
  }
  // Reads the class's is_studying flag; First() is dereferenced, so the class must exist.
  static bool Studying(std::int64_t cls) {
    return db::From<models::Class>(Db()).Where("rk_id = ?", {cls}).First()->is_studying;
  }
  static std::vector<AppPoolEntry> Pool() { return db::From<AppPoolEntry>(Db()).Order("id ASC").Find(); }
};

TEST_F(AppPolicyTest, SavedTextIsStoredAsSentAndHandedOutInsideAPeriod) {
  TestServer server;
  AddClass(kClass, "", "", /*studying=*/true);
  AddSlot(kClass, 0, 1, "07:30", "09:30");
  SetNow("2024-05-06 08:00:00");

  // The staff save answers with the stored text as sent.
  auto saved = server.client().Request("POST", "/api/classes/300/allowed-apps", R"({"keywords": "Zalo, Chrome"})",
                                       StaffJSON());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), json({{"ok", true}, {"data", {{"classRkId", kClass}, {"keywords", "Zalo, Chrome"}}}}));
  // Saving again updates the one row.
  server.client().Request("POST", "/api/classes/300/allowed-apps", R"({"keywords": " Zalo, Chrome "})", StaffJSON());
  // A second save with padding updates the one existing row and stores the text verbatim, spaces
  // included.
  auto rows = db::From<models::ClassAllowedApp>(Db()).Find();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keywords, " Zalo, Chrome ");

  auto inside = server.client().Get("/api/classes/300/allowed-apps");
  ASSERT_EQ(inside.status, 200);
  // The tokenless client view at 08:00, inside the active slot, gets the trimmed stored text, a
  // comma and the base list. ordered_json fixes the expected key order: classRkId, keywords, exit.
  EXPECT_EQ(inside.body, ojson({{"classRkId", kClass}, {"keywords", "Zalo, Chrome," + kBase}, {"exit", false}}).dump());
  EXPECT_TRUE(Studying(kClass));

  // The staff view: only the stored text, nothing changes.
  SetNow("2024-05-06 12:00:00");
  // At 12:00, outside any slot, the staff view returns the raw stored text with no exit field and
  // leaves is_studying alone.
  auto staff = server.client().Get("/api/classes/300/allowed-apps", Staff());
  EXPECT_EQ(staff.json(), json({{"classRkId", kClass}, {"keywords", " Zalo, Chrome "}}));
  EXPECT_TRUE(Studying(kClass));
  // An invalid token is the client view.
  auto bad_token = server.client().Get("/api/classes/300/allowed-apps", {{"Authorization", "Bearer nope"}});
  // An unknown token is treated as the client view, so at 12:00 it gets exit true.
  EXPECT_EQ(bad_token.json()["exit"], true);
}

TEST_F(AppPolicyTest, OutsideTheTimetableOrWithoutAListTheClientStops) {
  TestServer server;
  AddClass(kClass, "", "", /*studying=*/true);
  AddClass(301, "", "", /*studying=*/true);
  AddSlot(kClass, 0, 1, "07:30", "09:30");
  AddSlot(kClass, 0, 2, "09:45", "11:45", "", /*active=*/false);
  SetKeywords(kClass, "zalo");
  SetNow("2024-05-06 10:00:00");  // only the inactive row holds this minute

  auto outside = server.client().Get("/api/classes/300/allowed-apps");
  // Outside every active slot the client gets empty keywords, exit true and a reason, and the
  // class's is_studying turns false.
  EXPECT_EQ(outside.json(), json({{"classRkId", kClass}, {"keywords", ""}, {"exit", true},
                                  {"reason", "Hiện tại ngoài giờ học theo lịch đã cài đặt."}}));
  EXPECT_FALSE(Studying(kClass));

  // Whitespace-only keywords count as no list. Class 999, which does not exist, gets the same
  // reason text.
  SetKeywords(301, "  ");
  auto unconfigured = server.client().Get("/api/classes/301/allowed-apps");
  EXPECT_EQ(unconfigured.json()["reason"], "Lớp chưa được xét danh sách ứng dụng được phép.");
  EXPECT_FALSE(Studying(301));
  EXPECT_EQ(server.client().Get("/api/classes/999/allowed-apps").json()["reason"],
            "Lớp chưa được xét danh sách ứng dụng được phép.");
}

TEST_F(AppPolicyTest, StudentsClassAndExamDecide) {
  TestServer server;
  AddClass(kClass);
  AddStudent(kStudent);
  AddMember(kClass, kStudent);
  AddSlot(kClass, 0, 1, "07:30", "09:30");
  SetKeywords(kClass, "zalo");
  SetNow("2024-05-06 08:00:00");

  // The student's class replaces the path's; an unreadable studentId counts as 0.
  EXPECT_EQ(server.client().Get("/api/classes/12/allowed-apps?studentId=7001").json()["classRkId"], kClass);
  // "x" cannot be read as an id, so it counts as 0, no student class replaces the path's, and the
  // answer keeps class 12.
  EXPECT_EQ(server.client().Get("/api/classes/12/allowed-apps?studentId=x").json()["classRkId"], 12);

  // A "ready" exam room from 07:00 to 09:00 covers 08:00 and lists the student. That turns on exam
  // mode: classRkId stays the path's 12, keywords are only the base list, and examMode and
  // examRoomId are added.
  models::ExamRoom room;
  room.name = "Cuối kỳ";
  room.status = "ready";
  room.start_time = At("2024-05-06 07:00:00");
  room.end_time = At("2024-05-06 09:00:00");
  db::Insert(Db(), room);
  models::ExamRoomStudent e;
  e.exam_room_id = room.id;
  e.student_rk_id = kStudent;
  db::Insert(Db(), e);
  auto exam = server.client().Get("/api/classes/12/allowed-apps?studentId=7001");
  EXPECT_EQ(exam.body, ojson({{"classRkId", 12}, {"keywords", kBase}, {"exit", false}, {"examMode", true},
                             {"examRoomId", room.id}})
                           .dump());
  // The exam's own allowed_apps are trimmed and put before the base list.
  Db().Exec("UPDATE exam_rooms SET allowed_apps = ' code '");
  EXPECT_EQ(server.client().Get("/api/classes/12/allowed-apps?studentId=7001").json()["keywords"], "code," + kBase);
}

TEST_F(AppPolicyTest, RouteGuardsAndBadInput) {
  TestServer server;
  // Saving without a token is refused with 401.
  EXPECT_EQ(server.client().Request("POST", "/api/classes/300/allowed-apps", R"({"keywords": "x"})").status, 401);
  // A non-numeric class id is refused before the body is read, so the POST with "{" still reports
  // the class id. A studentRkId of 0 or a blank processName counts as missing. A name that trims
  // to only ".exe" is an invalid processName.
  const std::tuple<const char*, const char*, std::string, int, const char*> cases[] = {
      {"GET", "/api/classes/abc/allowed-apps", "", 400, "Invalid class rkId"},
      {"POST", "/api/classes/abc/allowed-apps", "{", 400, "Invalid class rkId"},
      {"POST", "/api/classes/300/allowed-apps", "{", 400, "Invalid payload format"},
      {"POST", "/api/classes/300/allowed-apps", R"({"keywords": 5})", 400, "Invalid payload format"},
      {"POST", "/api/student/report-blocked-app", "{", 400, "Invalid payload format"},
      {"POST", "/api/student/report-blocked-app", R"({"studentRkId": 0, "processName": "a.exe"})", 400,
       "studentRkId and processName are required"},
      {"POST", "/api/student/report-blocked-app", R"({"studentRkId": 7001, "processName": " \t"})", 400,
       "studentRkId and processName are required"},
      {"POST", "/api/student/report-blocked-app", R"({"studentRkId": 7001, "processName": " .exe "})", 400,
       "Invalid processName"},
  };
  for (const auto& [method, path, body, status, message] : cases) {
    auto r = server.client().Request(method, path, body, StaffJSON());
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body;
    EXPECT_EQ(r.json(), json({{"error", message}})) << method << " " << path << " " << body;
  }
  // No refused report created a pool row.
  EXPECT_TRUE(Pool().empty());
  // An empty text is stored too.
  auto empty = server.client().Request("POST", "/api/classes/300/allowed-apps", R"({})", StaffJSON());
  // A body without keywords stores and answers an empty text.
  EXPECT_EQ(empty.json()["data"]["keywords"], "");
}

TEST_F(AppPolicyTest, BlockedReportsCountPerProcessKey) {
  TestServer server;
  AddClass(kClass);
  AddStudent(kStudent);
  AddMember(kClass, kStudent);
  SetNow("2024-05-06 08:00:00");
  auto report = [&](std::int64_t student, const std::string& name, const std::string& title) {
    return server.client().PostJSON("/api/student/report-blocked-app",
                                    {{"studentRkId", student}, {"processName", name}, {"windowTitle", title}});
  };
  // The first report's padded name and the second's upper-case name trim and fold to one key,
  // zalo.exe.
  auto first = report(kStudent, " Zalo.exe ", "Zalo - Chat");
  ASSERT_EQ(first.status, 200) << first.body;
  SetNow("2024-05-06 08:10:00");
  auto second = report(9999, "ZALO.EXE", "");  // a student in no class
  ASSERT_EQ(second.status, 200) << second.body;
  json data = second.json()["data"];
  // The row counts both hits. processName and windowTitle take the latest report's values, even an
  // empty title. keyword is the lower-cased name without .exe, and lastSeenAt is written with a
  // +07:00 offset.
  EXPECT_EQ(data["hitCount"], 2);
  EXPECT_EQ(data["processName"], "ZALO.EXE");
  EXPECT_EQ(data["keyword"], "zalo");
  EXPECT_EQ(data["windowTitle"], "");
  EXPECT_EQ(data["lastStudentRkId"], 9999);
  // Student 9999 is in no class, so lastClassRkId keeps the value from the first report.
  EXPECT_EQ(data["lastClassRkId"], kClass);  // kept when the reporter has no class
  EXPECT_EQ(data["lastSeenAt"], "2024-05-06T08:10:00+07:00");
  EXPECT_FALSE(data.contains("processKey"));
  auto pool = Pool();
  ASSERT_EQ(pool.size(), 1u);
  // The stored key is kept in the row, but the answer above does not expose it.
  EXPECT_EQ(pool[0].process_key, "zalo.exe");

  // Letter case beyond ASCII folds into one key, the keyword stays the first one.
  report(kStudent, "ÉDITEUR.exe", "");
  // Upper-case É folds to é in the key. The row keeps the keyword from its first report and the
  // process name from its last.
  report(kStudent, "éditeur.EXE", "");
  pool = Pool();
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[1].process_key, "éditeur.exe");
  EXPECT_EQ(pool[1].keyword, "éditeur");
  EXPECT_EQ(pool[1].hit_count, 2);
  EXPECT_EQ(pool[1].process_name, "éditeur.EXE");
}

TEST_F(AppPolicyTest, ConcurrentFirstReportsMergeIntoOneRow) {
  TestServer server;
  // Fifty reports run through InParallel with these counts. Alternating letter case gives one key,
  // so a single row with hit_count 50 means concurrent first inserts merged and no hit was lost.
  InParallel(server, 50, 10, [](HttpClient& client, int i) {
    auto r = client.PostJSON("/api/student/report-blocked-app",
                             {{"studentRkId", 100 + i}, {"processName", i % 2 ? "Game.exe" : "game.EXE"}});
    EXPECT_EQ(r.status, 200) << r.body;
  });
  auto pool = Pool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].hit_count, 50);
}

TEST_F(AppPolicyTest, PoolListSearchesAndLimits) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  auto report = [&](const char* name, const char* title) {
    server.client().PostJSON("/api/student/report-blocked-app",
                             {{"studentRkId", 1}, {"processName", name}, {"windowTitle", title}});
  };
  report("chrome.exe", "Google");
  report("chrome.exe", "Google");
  report("zalo.exe", "Tin nhắn");
  // The clock moves one second, so my_app.exe is seen later than the other three reports.
  clock::AdvanceForTesting(std::chrono::seconds(1));
  report("my_app.exe", "");
  auto list = [&](const std::string& query) {
    auto r = server.client().Get("/api/app-pool" + query, Staff());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    const json body = r.json();
    for (const auto& row : body["data"]) names.push_back(row["processName"]);
    return std::make_pair(names, body);
  };
  EXPECT_EQ(list("").first, (std::vector<std::string>{"chrome.exe", "my_app.exe", "zalo.exe"}));
  // The query is decoded, trimmed and matched without regard to letter case, including non-ASCII,
  // against the window title. The echoed q is the trimmed text.
  EXPECT_EQ(list("?q=%20NH%E1%BA%AEN").first, (std::vector<std::string>{"zalo.exe"}));  // the window title
  EXPECT_EQ(list("?q=%20NH%E1%BA%AEN").second["q"], "NHẮN");
  EXPECT_EQ(list("?q=y_a").first, (std::vector<std::string>{"my_app.exe"}));
  // "_" matches any single character, so "a_o" finds "alo" inside zalo.exe.
  EXPECT_EQ(list("?q=a_o").first, (std::vector<std::string>{"zalo.exe"}));  // "_" matches any character
  // 500 and -1 fall back to 50, while 200 and 2 are kept as given.
  for (const auto& [query, limit] :
       std::vector<std::pair<std::string, int>>{{"?limit=500", 50}, {"?limit=-1", 50}, {"?limit=200", 200}, {"?limit=2", 2}})
    EXPECT_EQ(list(query).second["limit"], limit) << query;
  EXPECT_EQ(list("?limit=2").first.size(), 2u);
}

TEST_F(AppPolicyTest, Templates) {
  TestServer server;
  auto send = [&](const char* method, const std::string& path, const std::string& body = "") {
    return server.client().Request(method, path, body, StaffJSON());
  };
  // Name and description are trimmed. Keywords are split on commas, trimmed and lower-cased; empty
  // items are dropped, and repeats keep their first place. The result is joined with ", ".
  auto created = send("POST", "/api/app-templates",
                      R"({"name": "  Lập trình ", "description": " IDE ", "keywords": " Chrome.exe , zalo,, CHROME.EXE"})");
  ASSERT_EQ(created.status, 200) << created.body;
  json data = created.json()["data"];
  EXPECT_EQ(data["name"], "Lập trình");
  EXPECT_EQ(data["description"], "IDE");
  EXPECT_EQ(data["keywords"], "chrome.exe, zalo");
  const std::string path = "/api/app-templates/" + std::to_string(data["id"].get<std::uint64_t>());
  send("POST", "/api/app-templates", R"({"name": "B", "keywords": "x"})");
  send("POST", "/api/app-templates", R"({"name": "A", "keywords": "y"})");

  // An unknown or non-numeric id gives 404 even with a broken body, so the lookup happens before
  // parsing. An existing id with a broken body gives 400.
  const std::tuple<const char*, std::string, std::string, int, const char*> refusals[] = {
      {"POST", "/api/app-templates", "{", 400, "Invalid payload"},
      {"POST", "/api/app-templates", R"({"name": " ", "keywords": "x"})", 400, "name required"},
      {"POST", "/api/app-templates", R"({"name": "N", "keywords": " , ,"})", 400, "keywords required"},
      {"PATCH", "/api/app-templates/999", R"({"name": "N"})", 404, "not found"},
      {"PATCH", "/api/app-templates/abc", R"({"name": "N"})", 404, "not found"},
      {"PATCH", "/api/app-templates/999", "{", 404, "not found"},
      {"PATCH", path, "{", 400, "Invalid payload"},
      {"PATCH", path, R"({"name": "  "})", 400, "name required"},
      {"PATCH", path, R"({"keywords": ","})", 400, "keywords required"},
  };
  for (const auto& [method, p, body, status, message] : refusals) {
    auto r = send(method, p, body);
    EXPECT_EQ(r.status, status) << method << " " << p << " " << body;
    EXPECT_EQ(r.json(), json({{"error", message}})) << method << " " << p << " " << body;
  }

  // Only the given fields change.
  auto updated = send("PATCH", path, R"({"keywords": "Code.exe, code.exe", "description": null})");
  // Absent fields and a null description stay unchanged; the repeated keyword collapses to one.
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["data"]["name"], "Lập trình");
  EXPECT_EQ(updated.json()["data"]["description"], "IDE");
  EXPECT_EQ(updated.json()["data"]["keywords"], "code.exe");

  auto listed = send("GET", "/api/app-templates");
  std::vector<std::string> names;
  const json templates = listed.json()["data"];
  for (const auto& t : templates) names.push_back(t["name"]);
  // Templates come back ordered by name.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Lập trình"}));

  // DELETE answers ok for a non-numeric id, a missing id and a real one alike. Only the real one
  // removes a row, leaving 2 of 3.
  for (const std::string& p : {std::string("/api/app-templates/abc"), std::string("/api/app-templates/999"), path})
    EXPECT_EQ(send("DELETE", p).json(), json({{"ok", true}})) << p;
  EXPECT_EQ(db::From<AppTemplate>(Db()).Count(), 2);
}

}  // namespace
}  // namespace tolvane::monitoringtest
