// Session log sync, the class session-log list and the online students of a
// class, over real HTTP at frozen instants.
#include <cstdint>
#include <set>

#include "monitoring_fixture.h"
#include "support/http_client.h"

namespace tolvane::monitoringtest {
namespace {

using models::StudentSession;

// The fixed class and the one member that SessionLogTest seeds and that Report() always names.
constexpr std::int64_t kClass = 500;
constexpr std::int64_t kStudent = 9001;

// One member in class 500, with two Monday periods and a gap between 09:30 and 09:45. The gap is
// used to test what happens outside every window.
class SessionLogTest : public MonitoringTest {
 protected:
  // Class 500 on Mondays: period 1 07:30-09:30, period 2 09:45-11:45.
  void SetUp() override {
    MonitoringTest::SetUp();
    AddClass(kClass);
    AddStudent(kStudent);
    AddMember(kClass, kStudent);
    AddSlot(kClass, 0, 1, "07:30", "09:30", "Toán");
    AddSlot(kClass, 0, 2, "09:45", "11:45", "Lý");
  }

  // The seconds are additions to the stored totals, not totals. No classRkId is sent, so the
  // server must find the class from the membership.
  static json Report(std::int64_t online, std::int64_t offline = 0, const std::string& wifi = "",
                     const std::string& date = kMonday) {
    return {{"studentRkId", kStudent}, {"sessionDate", date}, {"addOnlineSeconds", online},
            {"addOfflineSeconds", offline}, {"wifiSsid", wifi}};
  }
  // Ordered by id, so rows[0] is always the first row created.
  static std::vector<StudentSession> Rows() {
    return db::From<StudentSession>(Db()).Order("id ASC").Find();
  }
};

// Both reports fall inside period 1 (07:30 to 09:30) and add into one row: 60 + 60 = 120 online
// and 5 + 7 = 12 offline. The second report's empty network name leaves "Lab" as it is.
TEST_F(SessionLogTest, ReportsAddUpInTheRowOfTheServersPeriod) {
  TestServer server;
  SetNow("2024-05-06 08:00:10");
  auto first = server.client().PostJSON("/api/student/sync-log", Report(60, 5, "Lab"));
  ASSERT_EQ(first.status, 200) << first.body;
  SetNow("2024-05-06 08:01:00");
  auto second = server.client().PostJSON("/api/student/sync-log", Report(60, 7));
  ASSERT_EQ(second.status, 200) << second.body;

  json session = second.json()["session"];
  EXPECT_EQ(second.json()["ok"], true);
  EXPECT_EQ(session["onlineSeconds"], 120);
  EXPECT_EQ(session["offlineSeconds"], 12);
  EXPECT_EQ(session["period"], 1);
  EXPECT_EQ(session["classRkId"], kClass);
  EXPECT_EQ(session["sessionDate"], kMonday);
  EXPECT_EQ(session["wifiSsids"], "Lab");
  EXPECT_EQ(session["lastActiveAt"], "2024-05-06T08:01:00+07:00");
  // createdAt keeps the first report's instant while lastActiveAt follows the latest one, and the
  // equal ids show that the second report updated the row rather than inserting one.
  EXPECT_EQ(session["createdAt"], "2024-05-06T08:00:10+07:00");
  EXPECT_EQ(session["id"], first.json()["session"]["id"]);
  ASSERT_EQ(Rows().size(), 1u);

  // Period 2 by the server's clock; the client's date is stored as sent.
  SetNow("2024-05-06 09:45:00");
  // A different date and period open a second row, so the row key includes both the session date
  // and the period.
  EXPECT_EQ(server.client().PostJSON("/api/student/sync-log", Report(30, 0, "", "2024-05-05")).json()["session"]["period"], 2);
  // Outside every window: still the class, period 1.
  SetNow("2024-05-06 09:31:00");
  // At 09:31, in the gap, the fallback period 1 sends this report into the first row: 120 + 1 =
  // 121.
  server.client().PostJSON("/api/student/sync-log", Report(1));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].online_seconds, 121);
  EXPECT_EQ(rows[1].session_date, "2024-05-05");
  EXPECT_EQ(rows[1].period, 2);
  // Plain addition: negative values are not refused.
  server.client().PostJSON("/api/student/sync-log", Report(-21));
  // The first row goes from 121 to 121 - 21 = 100.
  EXPECT_EQ(Rows()[0].online_seconds, 100);
}

TEST_F(SessionLogTest, NetworkListKeepsDistinctNamesInFirstReportedOrder) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  // Each call reports one second under a given network and returns the list now stored, so each
  // expectation shows the list after that report.
  auto post = [&](const std::string& wifi) {
    auto r = server.client().PostJSON("/api/student/sync-log", Report(1, 0, wifi));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["session"]["wifiSsids"].get<std::string>();
  };
  EXPECT_EQ(post(""), "");  // a new row keeps an empty name
  EXPECT_EQ(post("A"), "A");
  EXPECT_EQ(post("B"), "A,B");
  EXPECT_EQ(post("A"), "A,B");
  EXPECT_EQ(post(""), "A,B");
  // "a" is appended next to "A", so names are compared case-sensitively.
  EXPECT_EQ(post("a"), "A,B,a");
  EXPECT_EQ(post("  "), "A,B,a,  ");  // blanks are a name of their own: never equal to a trimmed piece
  EXPECT_EQ(Rows()[0].wifi_ssids, "A,B,a,  ");

  // A list written by hand with a blank after the comma.
  Db().Exec("UPDATE student_sessions SET wifi_ssids = ?", {"A, B"});
  // The stored piece " B" trims to "B", so the report matches it and the hand-written list is left
  // exactly as it was, blank included.
  EXPECT_EQ(post("B"), "A, B");
}

TEST_F(SessionLogTest, BadReportsAreRefused) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  AddStudent(9002);  // no membership
  // Unparsable JSON, a string id and fractional seconds fail parsing; a missing id or an empty
  // date fail the key check; a student with no membership and no classRkId has no class to use.
  const std::pair<std::string, const char*> cases[] = {
      {"{", "Invalid payload format"},
      {R"({"studentRkId": "9001", "sessionDate": "2024-05-06"})", "Invalid payload format"},
      {R"({"studentRkId": 9001, "sessionDate": "2024-05-06", "addOnlineSeconds": 1.5})", "Invalid payload format"},
      {R"({"sessionDate": "2024-05-06"})", "Missing key parameters"},
      {R"({"studentRkId": 9001, "sessionDate": ""})", "Missing key parameters"},
      {R"({"studentRkId": 9002, "sessionDate": "2024-05-06"})", "Student does not belong to any class"},
  };
  for (const auto& [body, message] : cases) {
    // Sent with Request so malformed bodies reach the server unchanged.
    auto r = server.client().Request("POST", "/api/student/sync-log", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json(), json({{"error", message}})) << body;
  }
  // No refused report leaves a row behind.
  EXPECT_TRUE(Rows().empty());

  // Without a membership the client's class is taken, with period 1.
  auto r = server.client().PostJSON("/api/student/sync-log",
                                    {{"studentRkId", 9002}, {"classRkId", 77}, {"sessionDate", kMonday}, {"addOnlineSeconds", 5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["session"]["classRkId"], 77);
  EXPECT_EQ(r.json()["session"]["period"], 1);
  // A timetable class wins over the client's idea.
  json other = Report(5);
  other["classRkId"] = 77;
  // Student 9001 is a member of class 500, so the client's 77 is ignored.
  EXPECT_EQ(server.client().PostJSON("/api/student/sync-log", other).json()["session"]["classRkId"], kClass);
}

// rfind(prefix, 0) == 0 is a starts-with check. The message prefix tells the create path from the
// update path, and the database text follows it.
TEST_F(SessionLogTest, StorageFailuresNameTheWriteThatFailed) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  // A date longer than the column refuses the insert.
  auto create = server.client().PostJSON("/api/student/sync-log", Report(1, 0, "", "2024-05-06-extra"));
  EXPECT_EQ(create.status, 500);
  EXPECT_EQ(create.json()["error"].get<std::string>().rfind("Failed to create student session: Error 1406", 0), 0u)
      << create.body;
  // An addition past the column's range refuses the update and keeps the row.
  ASSERT_EQ(server.client().PostJSON("/api/student/sync-log", Report(INT64_MAX)).status, 200);
  auto update = server.client().PostJSON("/api/student/sync-log", Report(1));
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.json()["error"].get<std::string>().rfind("Failed to update student session: Error 1690", 0), 0u)
      << update.body;
  // The failed update leaves the stored total unchanged.
  EXPECT_EQ(Rows()[0].online_seconds, INT64_MAX);
}

// Surrounding blanks are trimmed and an address starting with "//" gets an "https:" prefix. A
// blank avatar in a later report does not overwrite the stored one.
TEST_F(SessionLogTest, AvatarIsNormalisedAndBlankLeavesItAlone) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  auto avatar = [] { return db::From<models::Student>(Db()).Where("rk_id = ?", {kStudent}).First()->avatar; };
  json r = Report(1);
  r["avatar"] = "  //cdn.school.vn/a.png ";
  ASSERT_EQ(server.client().PostJSON("/api/student/sync-log", r).status, 200);
  EXPECT_EQ(avatar(), "https://cdn.school.vn/a.png");
  r["avatar"] = "   ";
  ASSERT_EQ(server.client().PostJSON("/api/student/sync-log", r).status, 200);
  EXPECT_EQ(avatar(), "https://cdn.school.vn/a.png");
}

// Ten threads send 50 first reports for the same student, date and period. All must land in one
// row, with 50 × 1 online and 50 × 2 offline seconds, and no report may be lost to a duplicate
// insert.
TEST_F(SessionLogTest, ConcurrentReportsAreAllCounted) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  // 50 first reports of one new key, each naming one of five networks.
  const char* names[] = {"N1", "N2", "N3", "N4", "N5"};
  InParallel(server, 50, 10, [&](HttpClient& client, int i) {
    // i % 5 gives each network name ten reports.
    auto r = client.PostJSON("/api/student/sync-log", Report(1, 2, names[i % 5]));
    EXPECT_EQ(r.status, 200) << r.body;
  });
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].online_seconds, 50);
  EXPECT_EQ(rows[0].offline_seconds, 100);
  // Each name once, whatever order the reports arrived in.
  std::multiset<std::string> listed;
  std::string list = rows[0].wifi_ssids;
  // Splits the list on commas; the last piece runs to the end of the string.
  for (size_t from = 0;;) {
    size_t comma = list.find(',', from);
    listed.insert(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  EXPECT_EQ(listed, (std::multiset<std::string>{"N1", "N2", "N3", "N4", "N5"})) << list;
}

class SessionListTest : public SessionLogTest {
 protected:
  // Inserts a session row directly, with class 500, network "Lab" and last activity at 08:30 local
  // on the given date, so the list can be tested without going through sync-log.
  static void AddRow(std::int64_t student, std::int64_t period, std::int64_t online, const std::string& date = kMonday) {
    StudentSession s;
    s.student_rk_id = student;
    s.class_rk_id = kClass;
    s.session_date = date;
    s.period = period;
    s.online_seconds = online;
    s.wifi_ssids = "Lab";
    s.last_active_at = At(date + " 08:30:00");
    db::Insert(Db(), s);
  }
};

// The list has one entry per class member, including members without a row. A member's period-0
// row stands in for period 1, and each entry reports the period that was asked for.
TEST_F(SessionListTest, ListsEveryMemberWithTheRowOfThePeriod) {
  TestServer server;
  SetNow("2024-05-06 10:00:00");
  AddStudent(9002, "Trần B");
  AddMember(kClass, 9002);
  AddRow(kStudent, 0, 300);  // stored before periods existed
  AddRow(kStudent, 2, 200);

  auto p1 = server.client().Get("/api/classes/500/session-logs?date=2024-05-06&period=1", Staff());
  ASSERT_EQ(p1.status, 200) << p1.body;
  json data = p1.json()["data"];
  EXPECT_EQ(p1.json()["period"], 1);
  EXPECT_EQ(p1.json()["date"], kMonday);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["studentRkId"], kStudent);
  EXPECT_EQ(data[0]["onlineSeconds"], 300);
  EXPECT_EQ(data[0]["period"], 1);
  EXPECT_EQ(data[0]["wifiSsids"], "Lab");
  EXPECT_EQ(data[0]["lastActiveAt"], "2024-05-06T08:30:00+07:00");
  // A member without a row.
  EXPECT_EQ(data[1], json({{"id", 0}, {"studentRkId", 9002}, {"studentCode", "SV9002"}, {"fullName", "Trần B"},
                           {"email", "sv9002@school.edu.vn"}, {"period", 1}, {"onlineSeconds", 0},
                           {"offlineSeconds", 0}, {"wifiSsids", "—"}, {"lastActiveAt", "0001-01-01T00:00:00Z"}}));

  // With a period-1 row as well, it wins over the period-0 row.
  AddRow(kStudent, 1, 100);
  // When both exist, the period-1 row (100) is chosen over the period-0 row (300).
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs?date=2024-05-06&period=1", Staff()).json()["data"][0]["onlineSeconds"], 100);
  // Period 2 does not show the period-0 row.
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs?date=2024-05-06&period=2", Staff()).json()["data"][0]["onlineSeconds"], 200);
}

// 2024-05-08 is timetable day 2. The slots are added out of order and period 2 is inactive, so the
// default period is 3. At 23:59 no window is open, so the default does not come from the current
// time.
TEST_F(SessionListTest, DateAndPeriodDefaults) {
  TestServer server;
  SetNow("2024-05-08 23:59:00");  // a Wednesday, local
  AddSlot(kClass, 2, 4, "13:00", "15:00");
  AddSlot(kClass, 2, 3, "10:00", "12:00");
  AddSlot(kClass, 2, 2, "07:00", "09:00", "", /*active=*/false);
  auto r = server.client().Get("/api/classes/500/session-logs", Staff());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["date"], "2024-05-08");
  EXPECT_EQ(r.json()["period"], 3);  // lowest active period of that weekday
  // An unreadable period is resolved too; a date without rows or an
  // unreadable one gives 1.
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs?period=x", Staff()).json()["period"], 3);
  // Thursday has no slots, so the default is 1.
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs?date=2024-05-09", Staff()).json()["period"], 1);
  // An unreadable date is echoed back unchanged rather than refused.
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs?date=someday", Staff()).json()["date"], "someday");
  // An explicit period is kept even when no slot has that number.
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs?period=7", Staff()).json()["period"], 7);
}

TEST_F(SessionListTest, ClassWithoutMembersAndBadClassId) {
  TestServer server;
  auto empty = server.client().Get("/api/classes/501/session-logs", Staff());
  EXPECT_EQ(empty.status, 200);
  // Exact equality: with no members the answer is only an empty data array, without date or period
  // keys.
  EXPECT_EQ(empty.json(), json({{"data", json::array()}}));
  // A non-numeric id and a fractional id are refused the same way on both class routes.
  for (const char* path : {"/api/classes/abc/session-logs", "/api/classes/1.5/online-students"}) {
    auto r = server.client().Get(path, Staff());
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json(), json({{"error", "Invalid class rkId"}})) << path;
  }
  EXPECT_EQ(server.client().Get("/api/classes/500/session-logs").status, 401);
  EXPECT_EQ(server.client().Get("/api/classes/500/online-students").status, 401);
}

// Online students come from open WebSocket connections, grouped by the classId in the connection
// query, not from memberships or session rows.
TEST_F(SessionListTest, OnlineStudentsAreThoseWithASocketInTheClass) {
  TestServer server;
  auto online = [&](std::int64_t cls) {
    auto r = server.client().Get("/api/classes/" + std::to_string(cls) + "/online-students", Staff());
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::int64_t> ids;
    const json body = r.json();
    for (const auto& id : body["onlineStudentIds"]) ids.insert(id.get<std::int64_t>());
    return ids;
  };
  // A class with no sockets gives an empty array, not null.
  EXPECT_EQ(server.client().Get("/api/classes/700/online-students", Staff()).json(),
            json({{"onlineStudentIds", json::array()}}));

  // Students without a membership stay in the class their client names.
  testsupport::WsClient a(server.port()), b(server.port()), c(server.port());
  ASSERT_TRUE(a.Connect("/ws?role=student&studentId=701&classId=700"));
  ASSERT_TRUE(b.Connect("/ws?role=student&studentId=702&classId=700"));
  ASSERT_TRUE(c.Connect("/ws?role=student&studentId=703&classId=799"));
  // Registering a connection may lag behind Connect, so the test polls for up to three seconds and
  // stops early once both students appear.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (online(700).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(online(700), (std::set<std::int64_t>{701, 702}));
  EXPECT_EQ(online(799), (std::set<std::int64_t>{703}));

  ASSERT_TRUE(b.Close());
  // Closing is polled the same way until the count drops.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (online(700).size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(online(700), (std::set<std::int64_t>{701}));
}

}  // namespace
}  // namespace tolvane::monitoringtest
