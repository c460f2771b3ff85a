// Timetable management over real HTTP against the test database: listing,
// reading, replacing (one transaction), deleting, the standard template and
// the roster conflicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/test_db.h"
#include "support/test_server.h"

namespace tolvane {
namespace {

using models::ClassSchedule;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testsupport::HeaderList;
using testsupport::TestServer;

class SchedulesTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("JWT_SECRET", "schedules-secret", 1);
    models::StaffAccount a;
    a.id = 3;
    a.email = "gv@school.edu.vn";
    // Every request made through Call carries these two headers, so each test reaches its route
    // past the staff guard as the account with id 3.
    auth_ = {{"Authorization", "Bearer " + auth::IssueToken(a)}, {"Content-Type", "application/json"}};
    // The server is created last, after the secret and the token it will check already exist.
    server_ = std::make_unique<TestServer>();
  }
  void TearDown() override {
    // The server is stopped before the secret is removed from the environment.
    server_.reset();
    ::unsetenv("JWT_SECRET");
  }

  // An empty body is the default. Every request goes through the same client with auth_, so a 401
  // here would point at the token rather than the route.
  testsupport::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_->client().Request(method, path, body, auth_);
  }
  testsupport::HttpResponse Save(std::int64_t cls, const json& body) {
    return Call("POST", "/api/classes/" + std::to_string(cls) + "/schedule", body.dump());
  }
  // The rows as answered, keys in their order.
  ojson Timetable(std::int64_t cls) {
    // EXPECT rather than ASSERT, so a bad status is reported and the body is still parsed. Ordered
    // JSON keeps the keys in the order the server sent them, so dump() comparisons also check key
    // order.
    auto r = Call("GET", "/api/classes/" + std::to_string(cls) + "/schedule");
    EXPECT_EQ(r.status, 200) << r.body;
    return ojson::parse(r.body)["data"];
  }
  // Starts from a full, valid entry. update() then overwrites any key also present in extra. For
  // example, Entry(2, 0, "07:00", "09:00", {{"isActive", false}}) keeps every default except
  // isActive, which becomes false.
  static json Entry(int day, int period, const std::string& start, const std::string& end, json extra = json::object()) {
    json e = {{"dayOfWeek", day}, {"period", period}, {"startTime", start}, {"endTime", end},
              {"courseId", 0}, {"courseName", ""}, {"isActive", true}};
    e.update(extra);
    return e;
  }
  // Writes the class row straight through the ORM, bypassing HTTP, so tests can set up states the
  // API itself never creates.
  void AddClass(std::int64_t rk, const std::string& name, const std::string& code = "") {
    models::Class c;
    c.rk_id = rk;
    c.name = name;
    c.class_code = code;
    db::Insert(Db(), c);
  }
  void AddStudent(std::int64_t rk, const std::string& name, const std::string& code) {
    models::Student s;
    s.rk_id = rk;
    s.full_name = name;
    s.student_code = code;
    db::Insert(Db(), s);
  }
  // Neither id is checked against existing rows; the conflict test relies on memberships of
  // classes and students that have no row.
  void Member(std::int64_t cls, std::int64_t student) {
    models::ClassStudent m{cls, student};
    db::Insert(Db(), m);
  }
  // Defaults give an active 07:00–09:00 slot, so most calls only name the class, day and period.
  void AddRow(std::int64_t cls, std::int64_t day, std::int64_t period, const char* start = "07:00",
              const char* end = "09:00", bool active = true) {
    ClassSchedule r;
    r.class_rk_id = cls;
    r.day_of_week = day;
    r.period = period;
    r.start_time = start;
    r.end_time = end;
    r.is_active = active;
    db::Insert(Db(), r);
  }

  HeaderList auth_;
  std::unique_ptr<TestServer> server_;
};

// Each bad id must be refused the same way on all five class-scoped routes. "99999999999999999999"
// overflows a 64-bit integer, and "12.5", "0x10" and "1e3" are not plain decimal digits.
TEST_F(SchedulesTest, PathRkIdMustBeAnInteger) {
  for (const char* bad : {"abc", "12.5", "99999999999999999999", "0x10", "1e3"}) {
    const std::string base = std::string("/api/classes/") + bad;
    const std::pair<const char*, std::string> routes[] = {
        {"GET", base + "/schedule"},
        {"POST", base + "/schedule"},
        {"DELETE", base + "/schedule"},
        {"GET", base + "/schedule-conflicts"},
        {"POST", base + "/schedule/apply-template"},
    };
    for (const auto& [method, path] : routes) {
      // A valid schedules body is sent even to GET and DELETE, so a 400 can only come from the
      // path id.
      auto r = Call(method, path, R"({"schedules":[]})");
      EXPECT_EQ(r.status, 400) << method << " " << path;
      EXPECT_EQ(r.body, R"({"error":"Invalid class rkId"})") << method << " " << path;
    }
  }
  EXPECT_EQ(db::From<ClassSchedule>(Db()).Count(), 0);  // nothing was written
}

// Of the six entries, the two with a blank time are dropped and four are stored. The rows read
// back show the periods clamped into 1..4: -1 and 0 become 1, and 7 becomes 4.
TEST_F(SchedulesTest, SaveNormalisesEntriesAndGetOrdersThem) {
  json body = {{"schedules",
                {Entry(2, 7, "13:00", "15:00", {{"courseId", 9001}, {"courseName", "Lập trình C++"}}),
                 Entry(2, 0, "07:00", "09:00", {{"isActive", false}}),  // stored active anyway
                 Entry(0, -1, " 9:10", "11:10 "),                       // times stored as sent
                 Entry(0, 1, "07:00", "   "),                           // blank end: dropped
                 Entry(1, 2, "", "09:00"),                              // blank start: dropped
                 Entry(9, 3, "x", "y")}}};                              // day and times unchecked
  // No class row 42 exists; saving a timetable does not require one.
  auto r = Save(42, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Schedule saved successfully"})");

  ojson rows = Timetable(42);
  ASSERT_EQ(rows.size(), 4u) << rows;
  // Ordered by day, period, start; keys in the record's order.
  EXPECT_EQ(rows[0].dump(), R"({"id":3,"classRkId":42,"dayOfWeek":0,"period":1,"startTime":" 9:10","endTime":"11:10 ",)"
                            R"("courseId":0,"courseName":"","isActive":true})");
  EXPECT_EQ(rows[1]["dayOfWeek"], 2);
  EXPECT_EQ(rows[1]["period"], 1);
  // Sent with isActive false, yet stored active.
  EXPECT_EQ(rows[1]["isActive"], true);
  EXPECT_EQ(rows[2]["period"], 4);
  EXPECT_EQ(rows[2]["courseId"], 9001);
  EXPECT_EQ(rows[2]["courseName"], "Lập trình C++");
  // A day of 9 and times "x" and "y" are stored unchanged, since days and times are not validated.
  EXPECT_EQ(rows[3]["dayOfWeek"], 9);
  EXPECT_EQ(rows[3]["startTime"], "x");

  // An unknown class reads as an empty timetable.
  EXPECT_EQ(Call("GET", "/api/classes/77/schedule").body, R"({"data":[]})");
}

// A save first removes every row of its own class. Class 43's row, inserted directly, must survive
// every save to class 42.
TEST_F(SchedulesTest, SaveReplacesTheWholeTimetableOfThatClassOnly) {
  AddRow(43, 4, 1);
  ASSERT_EQ(Save(42, {{"schedules", {Entry(0, 1, "07:00", "09:00"), Entry(0, 2, "09:10", "11:10")}}}).status, 200);
  // The first save's two rows are gone; only this save's single day-3 row remains.
  ASSERT_EQ(Save(42, {{"schedules", {Entry(3, 3, "12:10", "14:10")}}}).status, 200);
  ojson rows = Timetable(42);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["dayOfWeek"], 3);
  EXPECT_EQ(Timetable(43).size(), 1u);

  // An empty list, or entries that are all blank, clear it and still succeed.
  for (const json& body : {json{{"schedules", json::array()}}, json{{"schedules", {Entry(1, 1, " ", "09:00")}}}}) {
    // The timetable is refilled before each clearing body, so an empty result proves that this
    // particular body cleared it.
    ASSERT_EQ(Save(42, {{"schedules", {Entry(0, 1, "07:00", "09:00")}}}).status, 200);
    auto r = Save(42, body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_TRUE(Timetable(42).empty()) << body;
  }
  EXPECT_EQ(Timetable(43).size(), 1u);
}

// Each body is refused with 400 before anything is cleared. Refusals cover: not JSON, the wrong
// top-level shape, schedules not being an array, a field of the wrong type, a non-object element,
// and trailing text after the JSON.
TEST_F(SchedulesTest, UnreadableBodyKeepsTheOldTimetable) {
  ASSERT_EQ(Save(42, {{"schedules", {Entry(0, 1, "07:00", "09:00")}}}).status, 200);
  const char* bodies[] = {
      "",
      "not json",
      R"([{"dayOfWeek":0}])",
      R"({"schedules":{"dayOfWeek":0}})",
      R"({"schedules":[{"period":"2","startTime":"07:00","endTime":"09:00"}]})",
      R"({"schedules":[{"dayOfWeek":1.5,"startTime":"07:00","endTime":"09:00"}]})",
      R"({"schedules":[{"startTime":700,"endTime":"09:00"}]})",
      R"({"schedules":[{"isActive":"yes","startTime":"07:00","endTime":"09:00"}]})",
      R"({"schedules":[7]})",
      R"({"schedules":[]} trailing)",
  };
  for (const char* body : bodies) {
    auto r = Call("POST", "/api/classes/42/schedule", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"Invalid payload format"})") << body;
  }
  // The single row saved at the start is still there after all ten refusals.
  EXPECT_EQ(Timetable(42).size(), 1u);
}

TEST_F(SchedulesTest, AFailedInsertRollsBackTheClearedTimetable) {
  ASSERT_EQ(Save(42, {{"schedules", {Entry(0, 1, "07:00", "09:00"), Entry(1, 2, "09:10", "11:10")}}}).status, 200);
  const ojson before = Timetable(42);

  // A start time longer than the column fails its row; with hundreds of good
  // rows ahead of it, earlier statements of the save have already run.
  json big = json::array();
  // i % 7 and 1 + i % 4 repeat every 28 entries, so the 700 rows hold many duplicate day/period
  // pairs, and the save must accept them.
  for (int i = 0; i < 700; ++i) big.push_back(Entry(i % 7, 1 + i % 4, "07:00", "09:00"));
  json tooLong = big;
  // "07:00:00.000" is the over-long start time; it is appended as row 701, after all the good
  // rows.
  tooLong.push_back(Entry(4, 4, "07:00:00.000", "09:00"));
  for (const json& entries : {json::array({Entry(0, 1, "07:00:00.000", "09:00")}), tooLong}) {
    auto r = Save(42, {{"schedules", entries}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Failed to insert new schedules"})");
    // Equality of the ordered JSON covers ids too, so the old rows come back as they were rather
    // than being re-inserted with new ids.
    EXPECT_EQ(Timetable(42), before);
  }
  // The same large save without the bad row goes through whole.
  auto ok = Save(42, {{"schedules", big}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The same 700 entries without the bad row are all stored.
  EXPECT_EQ(Timetable(42).size(), 700u);
}

// A trigger that refuses one class's rows, for the failure paths that a
// request cannot provoke by itself; dropped again at the end of the scope.
class RefusingTrigger {
 public:
  // when supplies the timing and event, such as "BEFORE DELETE", and row is OLD or NEW to match
  // that event. The trigger name is fixed, so only one instance can exist at a time, which is why
  // each test keeps its own in its own block.
  RefusingTrigger(db::DB& db, const char* when, const char* row, std::int64_t cls) : db_(db) {
    db_.Exec(std::string("CREATE TRIGGER test_refuse ") + when + " ON class_schedules FOR EACH ROW BEGIN IF " + row +
             ".class_rk_id = " + std::to_string(cls) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = " +
             "'refused by test trigger'; END IF; END");
  }
  // IF EXISTS keeps the destructor from failing if the trigger was never created.
  ~RefusingTrigger() { db_.Exec("DROP TRIGGER IF EXISTS test_refuse"); }

 private:
  // A reference, so the DB passed in must outlive the guard.
  db::DB& db_;
};

TEST_F(SchedulesTest, StorageFailuresKeepWhatWasThere) {
  AddRow(66, 0, 1);
  AddRow(66, 1, 2);
  {
    // Refusing deletes of class 66 makes the clearing step of a save fail. The save answers with
    // its own fixed message, while DELETE passes the database's message text through.
    RefusingTrigger refuse(Db(), "BEFORE DELETE", "OLD", 66);
    auto save = Save(66, {{"schedules", {Entry(3, 3, "12:10", "14:10")}}});
    EXPECT_EQ(save.status, 500);
    EXPECT_EQ(save.body, R"({"error":"Failed to clear old schedules"})");
    auto del = Call("DELETE", "/api/classes/66/schedule");
    EXPECT_EQ(del.status, 500);
    EXPECT_NE(del.json().value("error", "").find("refused by test trigger"), std::string::npos) << del.body;
    // Both rows inserted at the start remain after the two failed calls.
    EXPECT_EQ(Timetable(66).size(), 2u);
  }
  {
    // The template adds its slots in one statement: a refusal adds none of them.
    RefusingTrigger refuse(Db(), "BEFORE INSERT", "NEW", 67);
    // The refusal fires for class 67's inserts, so the template call for 67 hits it.
    auto tpl = Call("POST", "/api/classes/67/schedule/apply-template");
    EXPECT_EQ(tpl.status, 500);
    EXPECT_NE(tpl.json().value("error", "").find("refused by test trigger"), std::string::npos) << tpl.body;
    EXPECT_TRUE(Timetable(67).empty());
  }
  // With the trigger dropped, all 20 slots are created. This confirms the refused call left no
  // partial rows that would have been skipped.
  EXPECT_EQ(Call("POST", "/api/classes/67/schedule/apply-template").json()["created"], 20);
}

// Only classes that have a class row and at least one timetable row appear in the list. Class 44
// has no rows, and class 999's rows have no class, so neither is listed.
TEST_F(SchedulesTest, DeleteAndTheListOfClassesWithATimetable) {
  // The list path is matched before any "/classes/:rkId" route.
  EXPECT_EQ(Call("GET", "/api/classes/schedules").body, R"({"data":[]})");

  // Only name and code are set, so the list must fill the other text fields with empty strings.
  AddClass(42, "CNTT 1", "IT1");
  models::Class withSystem;
  withSystem.rk_id = 43;
  withSystem.name = "CNTT 2";
  withSystem.type = "LT";
  withSystem.student_count = 31;
  withSystem.specialize_name = "Phần mềm";
  withSystem.system_name = "Chính quy";
  db::Insert(Db(), withSystem);
  AddClass(44, "No timetable");
  AddRow(43, 2, 2, "09:10", "11:10");
  AddRow(43, 0, 2, "09:10", "11:10");
  // Inactive, yet it still makes class 43 listed and appears among its schedules.
  AddRow(43, 0, 1, "07:00", "09:00", false);  // inactive rows count too
  AddRow(42, 1, 1);
  AddRow(999, 1, 1);  // a class that no longer exists
  // Allowed apps come from their own table, joined per class as a single string.
  models::ClassAllowedApp apps{43, "code,chrome"};
  db::Insert(Db(), apps);

  // Parsed keeping key order, which is part of the answer.
  auto list = ojson::parse(Call("GET", "/api/classes/schedules").body)["data"];
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["rkId"], 42);
  EXPECT_EQ(list[0]["specializeName"], "");
  EXPECT_EQ(list[0]["systemName"], "");
  EXPECT_EQ(list[0]["allowedApps"], "");
  // Class 43 is checked field by field, including the exact key order of the item.
  const auto& item = list[1];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rkId", "name", "classCode", "type", "studentCount", "specializeName",
                                            "systemName", "schedules", "allowedApps"}));
  EXPECT_EQ(item["name"], "CNTT 2");
  EXPECT_EQ(item["type"], "LT");
  EXPECT_EQ(item["studentCount"], 31);
  EXPECT_EQ(item["specializeName"], "Phần mềm");
  EXPECT_EQ(item["systemName"], "Chính quy");
  EXPECT_EQ(item["allowedApps"], "code,chrome");
  ASSERT_EQ(item["schedules"].size(), 3u);
  // By day, then start time.
  EXPECT_EQ(item["schedules"][0]["startTime"], "07:00");
  EXPECT_EQ(item["schedules"][1]["dayOfWeek"], 0);
  EXPECT_EQ(item["schedules"][2]["dayOfWeek"], 2);

  auto del = Call("DELETE", "/api/classes/43/schedule");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"ok":true,"message":"Schedule deleted successfully"})");
  EXPECT_TRUE(Timetable(43).empty());
  // Deleting removed class 43 from the list, since it now has no rows.
  list = ojson::parse(Call("GET", "/api/classes/schedules").body)["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rkId"], 42);
  // Deleting an empty timetable still answers 200.
  EXPECT_EQ(Call("DELETE", "/api/classes/43/schedule").status, 200);  // nothing left: still fine
}

// The template covers days 0..4 with four periods each: 5 × 4 = 20 slots.
TEST_F(SchedulesTest, TemplateFillsTheWorkingWeekOnce) {
  auto first = Call("POST", "/api/classes/50/schedule/apply-template");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"created":20,"skipped":0})");
  ojson rows = Timetable(50);
  ASSERT_EQ(rows.size(), 20u);
  const char* kTimes[4][2] = {{"07:00", "09:00"}, {"09:10", "11:10"}, {"12:10", "14:10"}, {"14:20", "16:20"}};
  // Row i is day i / 4 and period i % 4 + 1. For example, i = 6 is day 1, period 3, 12:10–14:10.
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    EXPECT_EQ(r["dayOfWeek"], i / 4);
    EXPECT_EQ(r["period"], i % 4 + 1);
    EXPECT_EQ(r["startTime"], kTimes[i % 4][0]);
    EXPECT_EQ(r["endTime"], kTimes[i % 4][1]);
    EXPECT_EQ(r["courseId"], 0);
    EXPECT_EQ(r["courseName"], "");
    EXPECT_EQ(r["isActive"], true);
  }
  // A slot is matched by day and period, so a second run finds all 20 already present and adds
  // none.
  EXPECT_EQ(Call("POST", "/api/classes/50/schedule/apply-template").body, R"({"ok":true,"created":0,"skipped":20})");

  // Existing Monday period 2 (whatever its times) is kept; weekend rows do not count.
  AddRow(51, 0, 2, "10:00", "12:00");
  AddRow(51, 5, 1);
  // Only the day-0 period-2 row matches a template slot. The day-5 row lies outside the 20 slots,
  // so 19 are created and 1 is skipped.
  EXPECT_EQ(Call("POST", "/api/classes/51/schedule/apply-template").body, R"({"ok":true,"created":19,"skipped":1})");
  ojson mixed = Timetable(51);
  // 21 = the 19 created plus the 2 rows inserted beforehand.
  ASSERT_EQ(mixed.size(), 21u);
  // Ordered by day then period, index 1 is day 0 period 2, which keeps its own 10:00 start.
  EXPECT_EQ(mixed[1]["startTime"], "10:00");
}

// Expected pairs: student 1 with 200 and with 300 (an inactive row still counts); student 2 with
// 200 only (class 500 has rows but no class row); none for student 3 (class 400 has no timetable);
// none for student 4 (no students row); none for student 9 (not on 100's roster).
TEST_F(SchedulesTest, ConflictsAreMembershipsInOtherScheduledClasses) {
  // Class 100 (its own rows never count) with students 1, 2, 3 and 4.
  AddClass(100, "Lớp C", "C");
  AddClass(200, "Lớp A", "A");
  AddClass(300, "Lớp B", "B");
  AddClass(400, "Lớp D", "D");  // no timetable
  AddRow(100, 0, 1);
  AddRow(200, 0, 1);
  AddRow(300, 1, 1, "07:00", "09:00", false);
  AddRow(500, 2, 1);  // scheduled, but its class row is gone
  AddStudent(1, "An", "S1");
  AddStudent(2, "Bình", "S2");
  AddStudent(3, "Chi", "S3");  // student 4 has no students row
  for (std::int64_t s : {1, 2, 3, 4}) Member(100, s);
  Member(200, 1);
  Member(300, 1);
  Member(200, 2);
  Member(500, 2);
  Member(400, 3);
  Member(200, 4);
  Member(300, 9);  // not on class 100's roster

  auto r = Call("GET", "/api/classes/100/schedule-conflicts");
  ASSERT_EQ(r.status, 200) << r.body;
  // ok is false whenever the conflicts list is not empty.
  json conflicts = r.json()["conflicts"];
  EXPECT_EQ(r.json()["ok"], false);
  std::vector<std::pair<int, int>> pairs;
  // The pairs are sorted before comparing, since the order of the answer is not asserted.
  for (const auto& c : conflicts) pairs.emplace_back(c["studentRkId"].get<int>(), c["conflictClassRkId"].get<int>());
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{1, 200}, {1, 300}, {2, 200}}));
  // A substring of the raw body is checked so that both the key order and the joined names and
  // codes are verified.
  EXPECT_NE(r.body.find(R"({"studentRkId":2,"fullName":"Bình","studentCode":"S2","conflictClassRkId":200,)"
                        R"("conflictClassName":"Lớp A","conflictClassCode":"A"})"),
            std::string::npos)
      << r.body;

  // No roster, or no other class with a timetable: an empty, ok answer.
  EXPECT_EQ(Call("GET", "/api/classes/600/schedule-conflicts").body, R"({"conflicts":[],"ok":true})");
  // Class 700 has a roster; its own row is added only after every other class's rows are gone, via
  // the DELETE calls below.
  Member(700, 1);
  Member(700, 3);
  AddRow(700, 3, 1);  // the class's own timetable is no conflict
  // Clearing 100, 200, 300 and 500 leaves no other scheduled class for 700's students to clash
  // with.
  for (int cls : {100, 200, 300, 500}) ASSERT_EQ(Call("DELETE", "/api/classes/" + std::to_string(cls) + "/schedule").status, 200);
  EXPECT_EQ(Call("GET", "/api/classes/700/schedule-conflicts").body, R"({"conflicts":[],"ok":true})");
}

}  // namespace
}  // namespace tolvane
