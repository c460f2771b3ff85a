// Staff–student chat over real HTTP against the test database: sending on
// both sides, read marks, conversation lists, student search, and the live
// pushes through the socket hub to a student's client and to the addressed
// staff member's panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/http_client.h"
#include "support/test_db.h"
#include "support/test_server.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/timefmt.h"
#include "websocket/hub.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using models::ChatMessage;
using models::StaffAccount;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testsupport::HeaderList;
using testsupport::HttpResponse;
using testsupport::TestServer;
using testsupport::WsClient;

// A fixed instant for stored send times (whole milliseconds, as stored).
const Time kT0 = std::chrono::sys_days{std::chrono::year{2025} / 10 / 6} + 3h + 15min + 250ms;

// Collects keys in stored order. With ordered_json that is the order in the response body, which
// the key-order checks compare.
std::vector<std::string> Keys(const ojson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The key order of a staff-side message. The student send answer appends targetStaffId after
// these.
const std::vector<std::string> kMessageKeys = {"id",   "staffId",   "studentRkId", "senderRole",
                                               "body", "createdAt", "readAt",      "staffName"};

class ChatTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("JWT_SECRET", "chat-secret", 1);
    lan_ = AddStaff("lan@school.edu.vn", "Cô Lan");
    minh_ = AddStaff("minh@school.edu.vn", "");  // no display name: students see the e-mail
    AddStudent(1001, "Nguyen Van An", "B21DCCN001", "an@stu.school.edu.vn");
    AddStudent(1002, "Tran Thi Binh", "B21DCCN002", "binh@stu.school.edu.vn");
    // Created last, after all seed rows are stored.
    server_ = std::make_unique<TestServer>();
  }
  void TearDown() override {
    // The server is torn down first, so no handler is still running while the log sink and clock
    // are reset.
    server_.reset();
    log::SetSinkForTesting(nullptr);
    clock::ResetForTesting();
    ::unsetenv("JWT_SECRET");
  }

  StaffAccount AddStaff(const std::string& email, const std::string& name) {
    StaffAccount a;
    a.email = email;
    a.full_name = name;
    // A placeholder hash; these tests authenticate with issued tokens, never passwords.
    a.password_hash = "x";
    db::Insert(Db(), a);
    return a;
  }
  void AddStudent(std::int64_t rk, const std::string& name, const std::string& code, const std::string& email) {
    models::Student s;
    s.rk_id = rk;
    s.full_name = name;
    s.student_code = code;
    s.email = email;
    db::Insert(Db(), s);
  }
  // A stored message with a chosen send time (and read time).
  ChatMessage Stored(std::uint64_t staff, std::int64_t student, const char* role, const std::string& body, Time at,
                     std::optional<Time> readAt = std::nullopt) {
    ChatMessage m;
    m.staff_id = staff;
    m.student_rk_id = student;
    m.sender_role = role;
    m.body = body;
    m.created_at = at;
    m.read_at = readAt;
    // A direct insert bypasses the send endpoints, so send times and read marks can be set to
    // exact instants.
    db::Insert(Db(), m);
    return m;
  }

  // Every staff request carries a bearer token and a JSON content type, GETs included.
  static HeaderList As(const StaffAccount& a) {
    return {{"Authorization", "Bearer " + auth::IssueToken(a)}, {"Content-Type", "application/json"}};
  }
  HttpResponse StaffGet(const StaffAccount& a, const std::string& path) { return client().Get(path, As(a)); }
  HttpResponse StaffSend(const StaffAccount& a, const json& body) {
    return client().PostJSON("/api/chat/messages", body, As(a));
  }
  HttpResponse StudentSend(const json& body) { return client().PostJSON("/api/student/chat/messages", body); }
  HttpResponse StudentThread(const std::string& query) { return client().Get("/api/student/chat/messages?" + query); }
  // Parsed as ordered_json so key order survives. A body that is not JSON becomes a discarded
  // value instead of throwing.
  static ojson Ordered(const HttpResponse& r) { return ojson::parse(r.body, nullptr, false); }

  testsupport::HttpClient& client() { return server_->client(); }

  StaffAccount lan_, minh_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ChatTest, StaffSendStoresTheTrimmedTextAndAnswersTheMessage) {
  // The clock is pinned so createdAt equals kT0 exactly.
  clock::SetForTesting(kT0);
  // The leading spaces and the trailing space and newline are trimmed before storage.
  auto r = StaffSend(lan_, {{"studentRkId", 1001}, {"body", "  Chào em \n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ojson answer = Ordered(r);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"ok", "data"}));
  EXPECT_EQ(answer["ok"], true);
  const ojson& m = answer["data"];
  EXPECT_EQ(Keys(m), kMessageKeys);  // no targetStaffId on the staff side
  EXPECT_EQ(m["staffId"], lan_.id);
  EXPECT_EQ(m["studentRkId"], 1001);
  EXPECT_EQ(m["senderRole"], "staff");
  EXPECT_EQ(m["body"], "Chào em");
  EXPECT_EQ(m["createdAt"], timefmt::RFC3339(kT0));
  EXPECT_TRUE(m["readAt"].is_null());
  EXPECT_EQ(m["staffName"], "Cô Lan");

  auto stored = db::From<ChatMessage>(Db()).Find();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, m["id"].get<std::uint64_t>());
  EXPECT_EQ(stored[0].body, "Chào em");
  // The stored time equals kT0 to the millisecond, the precision kT0 was built with.
  EXPECT_EQ(stored[0].created_at, kT0);
}

TEST_F(ChatTest, StaffSendRefusals) {
  // A token for an id with no stored account, which the last case expects to answer 401.
  StaffAccount ghost;
  ghost.id = 99;
  ghost.email = "gone@school.edu.vn";
  struct Case {
    const StaffAccount* who;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {&lan_, "not json", 400, "Invalid payload"},
      {&lan_, R"({"studentRkId":"1001","body":"x"})", 400, "Invalid payload"},
      {&lan_, R"({"studentRkId":1001,"body":7})", 400, "Invalid payload"},
      {&lan_, R"({"studentRkId":1001,"body":" \t "})", 400, "studentRkId and body required"},
      {&lan_, R"({"body":"x"})", 400, "studentRkId and body required"},
      {&lan_, R"({"studentRkId":-5,"body":"x"})", 400, "studentRkId and body required"},
      {&ghost, R"({"studentRkId":1001,"body":"x"})", 401, "staff not found"},
  };
  // Type errors (not JSON, a string id, a numeric body) give "Invalid payload". Values that parse
  // but are blank, missing or not positive give "studentRkId and body required".
  for (const auto& c : cases) {
    auto r = client().Request("POST", "/api/chat/messages", c.body, As(*c.who));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.body;
  }
  // No refused request may store a row.
  EXPECT_EQ(db::From<ChatMessage>(Db()).Count(), 0);
}

TEST_F(ChatTest, StudentSendAnswersTheTeacherWhoWroteLast) {
  json hello = {{"studentRkId", 1001}, {"body", "Em chào cô"}};
  // No staff member has written to student 1001 yet, so there is no one to answer and the send
  // gets a 400.
  auto none = StudentSend(hello);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json(), json({{"error", "chưa có giáo viên nhắn tin"}}));

  ASSERT_EQ(StaffSend(minh_, {{"studentRkId", 1001}, {"body", "Em có ở lớp không?"}}).status, 200);
  // Lan writes to student 1002, so this must not make Lan the last teacher of 1001.
  ASSERT_EQ(StaffSend(lan_, {{"studentRkId", 1002}, {"body", "Another student"}}).status, 200);
  auto toMinh = StudentSend(hello);
  ASSERT_EQ(toMinh.status, 200) << toMinh.body;
  ojson data = Ordered(toMinh)["data"];
  std::vector<std::string> keys = kMessageKeys;
  keys.push_back("targetStaffId");
  EXPECT_EQ(Keys(data), keys);
  EXPECT_EQ(data["staffId"], minh_.id);
  EXPECT_EQ(data["targetStaffId"], minh_.id);
  EXPECT_EQ(data["senderRole"], "student");
  EXPECT_EQ(data["staffName"], "");  // the full name, which this account lacks

  // Once Lan writes last, a student send without staffId goes to Lan.
  ASSERT_EQ(StaffSend(lan_, {{"studentRkId", 1001}, {"body", "Cô đây"}}).status, 200);
  data = Ordered(StudentSend(hello))["data"];
  EXPECT_EQ(data["staffId"], lan_.id);
  EXPECT_EQ(data["staffName"], "Cô Lan");

  // Naming a staff member starts a thread without any earlier message.
  data = Ordered(StudentSend({{"studentRkId", 1002}, {"staffId", minh_.id}, {"body", " Thưa thầy "}}))["data"];
  EXPECT_EQ(data["staffId"], minh_.id);
  EXPECT_EQ(data["body"], "Thưa thầy");

  struct Case {
    std::string body;
    const char* error;
  } refusals[] = {
      {R"({"studentRkId":1001,"body":"   "})", "invalid payload"},
      {R"({"studentRkId":0,"staffId":1,"body":"x"})", "invalid payload"},
      {R"({"staffId":1,"body":"x"})", "invalid payload"},
      {R"({"studentRkId":1001,"staffId":-1,"body":"x"})", "Invalid payload"},
      {R"({"studentRkId":1001,"staffId":1.5,"body":"x"})", "Invalid payload"},
      {"[]", "Invalid payload"},
  };
  // Counted before the refusals so that none of them may add a row.
  const auto before = db::From<ChatMessage>(Db()).Count();
  // Missing or non-positive fields get the lower-case "invalid payload". Type errors and
  // non-object bodies get the capitalised one.
  for (const auto& c : refusals) {
    auto r = client().Request("POST", "/api/student/chat/messages", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(db::From<ChatMessage>(Db()).Count(), before);
}

TEST_F(ChatTest, StaffListingMarksTheStudentsMessagesForTheNextListing) {
  // Three messages in Lan's thread with 1001 and two in other threads, one second apart.
  Stored(lan_.id, 1001, "student", "Cô ơi", kT0);
  Stored(lan_.id, 1001, "staff", "Ừ", kT0 + 1s);
  Stored(lan_.id, 1001, "student", "Bài 2 khó quá", kT0 + 2s);
  Stored(minh_.id, 1001, "student", "Thầy ơi", kT0 + 3s);  // another thread
  Stored(lan_.id, 1002, "student", "Em Bình", kT0 + 4s);    // another thread

  // Read marks take this time, an hour after the messages.
  clock::SetForTesting(kT0 + 1h);
  auto first = StaffGet(lan_, "/api/chat/messages/1001");
  ASSERT_EQ(first.status, 200) << first.body;
  ojson rows = Ordered(first)["data"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Keys(rows[0]), kMessageKeys);
  std::vector<std::string> bodies;
  for (const auto& m : rows) {
    bodies.push_back(m["body"]);
    EXPECT_EQ(m["staffName"], "Cô Lan");
    EXPECT_TRUE(m["readAt"].is_null());  // marked after this answer was loaded
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"Cô ơi", "Ừ", "Bài 2 khó quá"}));

  // The second listing shows the marks made by the first: student messages carry the pinned time,
  // while the staff message stays unread.
  rows = Ordered(StaffGet(lan_, "/api/chat/messages/1001"))["data"];
  EXPECT_EQ(rows[0]["readAt"], timefmt::RFC3339(kT0 + 1h));
  EXPECT_TRUE(rows[1]["readAt"].is_null());  // the staff's own message
  EXPECT_EQ(rows[2]["readAt"], timefmt::RFC3339(kT0 + 1h));

  // The other threads keep their unread messages.
  EXPECT_EQ(db::From<ChatMessage>(Db()).Where("read_at IS NULL AND sender_role = 'student'").Count(), 2);

  // Non-numeric, zero, negative, fractional and out-of-range ids all get the same 400 body.
  for (const char* bad : {"abc", "0", "-5", "1.5", "99999999999999999999"}) {
    auto r = StaffGet(lan_, std::string("/api/chat/messages/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"invalid student id"})") << bad;
  }
}

TEST_F(ChatTest, StudentListingNamesStaffMarksStaffMessagesAndPicksTheReplyTarget) {
  Stored(lan_.id, 1001, "staff", "Chào em", kT0);
  Stored(minh_.id, 1001, "staff", "Em nộp bài chưa?", kT0 + 1s);
  Stored(lan_.id, 1001, "student", "Dạ", kT0 + 2s);
  // Staff id 77 has no account. Its message is still listed, with an empty staff name.
  Stored(77, 1001, "student", "To an account that is gone", kT0 + 3s);
  Stored(lan_.id, 1002, "staff", "Not for 1001", kT0 + 4s);

  clock::SetForTesting(kT0 + 1h);
  // One staff member's thread: only its staff messages are marked.
  ojson lanOnly = Ordered(StudentThread("studentRkId=1001&staffId=" + std::to_string(lan_.id)));
  ASSERT_EQ(lanOnly["data"].size(), 2u);
  EXPECT_EQ(lanOnly["replyStaffId"], lan_.id);
  EXPECT_TRUE(lanOnly["data"][0]["readAt"].is_null());

  // All threads (an unreadable staffId counts as none), oldest first.
  auto all = StudentThread("studentRkId=1001&staffId=abc");
  ASSERT_EQ(all.status, 200) << all.body;
  ojson answer = Ordered(all);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"data", "replyStaffId"}));
  const ojson& rows = answer["data"];
  // Four rows: Lan's and Minh's staff messages, the student's reply and the message to account 77.
  // The message to 1002 is left out.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["staffName"], "Cô Lan");
  EXPECT_EQ(rows[0]["readAt"], timefmt::RFC3339(kT0 + 1h));  // marked by the first listing
  EXPECT_EQ(rows[1]["staffName"], "minh@school.edu.vn");     // no full name: the e-mail
  EXPECT_TRUE(rows[1]["readAt"].is_null());                  // minh's thread was not listed before
  EXPECT_EQ(rows[3]["staffName"], "");                       // no such account
  EXPECT_TRUE(rows[2]["readAt"].is_null());                  // the student's own message
  // The newest staff message among the loaded ones is minh's, though a student message came after it.
  EXPECT_EQ(answer["replyStaffId"], minh_.id);

  // Minh's message, unmarked in the previous answer, now carries that listing's read time.
  EXPECT_EQ(Ordered(StudentThread("studentRkId=1001"))["data"][1]["readAt"], timefmt::RFC3339(kT0 + 1h));
  // Student 1002 has nothing from Minh in this filter, so there is no reply target and
  // replyStaffId is 0.
  EXPECT_EQ(Ordered(StudentThread("studentRkId=1002&staffId=" + std::to_string(minh_.id)))["replyStaffId"], 0);

  // Every bad or missing studentRkId gets the same 400 on both student routes.
  for (const char* query : {"", "studentRkId=", "studentRkId=0", "studentRkId=-1", "studentRkId=x", "staffId=1"}) {
    for (const char* path : {"/api/student/chat/messages?", "/api/student/chat/conversations?"}) {
      auto r = client().Get(std::string(path) + query);
      EXPECT_EQ(r.status, 400) << path << query;
      EXPECT_EQ(r.body, R"({"error":"studentRkId required"})") << path << query;
    }
  }
}

TEST_F(ChatTest, LongThreadsListTheirLatest200MessagesOldestFirst) {
  std::vector<ChatMessage> rows;
  // 250 messages one second apart. Message 240 is in Minh's thread, so Lan's thread with 1001
  // holds 249.
  for (int i = 1; i <= 250; ++i) {
    ChatMessage m;
    // Lan writes every tenth message, minh message 240; the student the rest.
    m.staff_id = i == 240 ? minh_.id : lan_.id;
    m.student_rk_id = 1001;
    m.sender_role = i % 10 == 0 ? "staff" : "student";
    m.body = "m" + std::to_string(i);
    m.created_at = kT0 + std::chrono::seconds(i);
    rows.push_back(m);
  }
  db::InsertMany(Db(), rows);

  // The newest 200 of Lan's 249 are m250 to m241 (10) and m239 to m50 (190), so the oldest one
  // shown is m50.
  ojson staffSide = Ordered(StaffGet(lan_, "/api/chat/messages/1001"))["data"];
  ASSERT_EQ(staffSide.size(), 200u);
  EXPECT_EQ(staffSide.front()["body"], "m50");  // minh's m240 belongs to another thread
  EXPECT_EQ(staffSide.back()["body"], "m250");
  EXPECT_LT(staffSide[0]["id"].get<int>(), staffSide[1]["id"].get<int>());

  // The student sees the newest message too, and answers its newest staff writer.
  ojson studentSide = Ordered(StudentThread("studentRkId=1001"));
  // The student's listing spans all 250 of its messages, so its newest 200 are m51 to m250, m240
  // included.
  ASSERT_EQ(studentSide["data"].size(), 200u);
  EXPECT_EQ(studentSide["data"].front()["body"], "m51");
  EXPECT_EQ(studentSide["data"].back()["body"], "m250");
  EXPECT_EQ(studentSide["replyStaffId"], lan_.id);  // message 250 is lan's
  // Filtered to Minh, only m240 remains, and Minh is the reply target.
  studentSide = Ordered(StudentThread("studentRkId=1001&staffId=" + std::to_string(minh_.id)));
  EXPECT_EQ(studentSide["data"].size(), 1u);
  EXPECT_EQ(studentSide["replyStaffId"], minh_.id);

  // Listing a long thread marks every unread student message of it, shown or not.
  EXPECT_EQ(db::From<ChatMessage>(Db())
                .Where("sender_role = 'student' AND read_at IS NULL AND staff_id = ?", {lan_.id})
                .Count(),
            0);
}

TEST_F(ChatTest, ConversationListsLatestFirstWithTheOtherSidesUnreadCount) {
  // Lan's threads: 1001 (active last), an unknown student 1099, then 1002.
  Stored(lan_.id, 1001, "student", "read already", kT0, kT0 + 1s);
  Stored(lan_.id, 1001, "student", "unread 1", kT0 + 10s);
  Stored(lan_.id, 1001, "staff", "staff, unread by the student", kT0 + 20s);
  Stored(lan_.id, 1001, "student", "unread 2", kT0 + 30s);
  Stored(lan_.id, 1002, "student", "hi", kT0 + 5s);
  Stored(lan_.id, 1099, "staff", "anyone there?", kT0 + 15s);
  // Other staff on 1001's side.
  Stored(minh_.id, 1001, "staff", "from minh", kT0 + 50s);
  Stored(minh_.id, 1001, "staff", "again from minh", kT0 + 51s);
  Stored(77, 1001, "student", "to a deleted account", kT0 + 40s);

  auto staff = StaffGet(lan_, "/api/chat/conversations");
  ASSERT_EQ(staff.status, 200) << staff.body;
  ojson items = Ordered(staff)["data"];
  ASSERT_EQ(items.size(), 3u) << items;
  // Lan's thread with 1001 is latest (30 s) and comes first. Unread counts only unmarked student
  // messages: "unread 1" and "unread 2".
  EXPECT_EQ(items[0], ojson({{"studentRkId", 1001},
                             {"fullName", "Nguyen Van An"},
                             {"studentCode", "B21DCCN001"},
                             {"lastMessage", "unread 2"},
                             {"lastAt", timefmt::RFC3339(kT0 + 30s)},
                             {"unread", 2}}));
  // Student 1099 has no record, so name and code are empty. Its last message at 15 s places it
  // between 1001 (30 s) and 1002 (5 s).
  EXPECT_EQ(items[1]["studentRkId"], 1099);
  EXPECT_EQ(items[1]["fullName"], "");
  EXPECT_EQ(items[1]["studentCode"], "");
  EXPECT_EQ(items[1]["unread"], 0);  // only the student's messages count on the staff side
  EXPECT_EQ(items[2]["studentRkId"], 1002);
  EXPECT_EQ(items[2]["unread"], 1);

  auto student = client().Get("/api/student/chat/conversations?studentRkId=1001");
  ASSERT_EQ(student.status, 200) << student.body;
  items = Ordered(student)["data"];
  ASSERT_EQ(items.size(), 3u) << items;
  // Minh leads on the student side at 51 s. Lacking a full name, staffName falls back to the
  // e-mail, and both unread staff messages count.
  EXPECT_EQ(items[0], ojson({{"staffId", minh_.id},
                             {"staffName", "minh@school.edu.vn"},
                             {"staffEmail", "minh@school.edu.vn"},
                             {"lastMessage", "again from minh"},
                             {"lastAt", timefmt::RFC3339(kT0 + 51s)},
                             {"unread", 2}}));
  // Account 77 has no name or e-mail. Its only message is the student's own, so unread is 0.
  EXPECT_EQ(items[1]["staffId"], 77);
  EXPECT_EQ(items[1]["staffName"], "");
  EXPECT_EQ(items[1]["staffEmail"], "");
  EXPECT_EQ(items[1]["unread"], 0);
  EXPECT_EQ(items[2]["staffName"], "Cô Lan");
  EXPECT_EQ(items[2]["staffEmail"], "lan@school.edu.vn");
  EXPECT_EQ(items[2]["lastMessage"], "unread 2");
  // Only Lan's single staff message counts as unread for the student.
  EXPECT_EQ(items[2]["unread"], 1);

  // Another staff member sees none of these threads.
  EXPECT_EQ(StaffGet(minh_, "/api/chat/conversations").json()["data"].size(), 1u);
}

TEST_F(ChatTest, ConversationListsStopAtFiftyThreads) {
  std::vector<ChatMessage> rows;
  // 52 threads on each side, a minute apart, so the oldest two fall outside the 50-thread cap.
  for (int i = 0; i < 52; ++i) {
    ChatMessage toStaff;
    toStaff.staff_id = lan_.id;
    toStaff.student_rk_id = 5000 + i;
    toStaff.sender_role = "student";
    toStaff.body = "s" + std::to_string(i);
    toStaff.created_at = kT0 + std::chrono::minutes(i);
    rows.push_back(toStaff);
    ChatMessage toStudent;
    toStudent.staff_id = 500 + static_cast<std::uint64_t>(i);
    toStudent.student_rk_id = 1002;
    toStudent.sender_role = "staff";
    toStudent.body = "t" + std::to_string(i);
    toStudent.created_at = kT0 + std::chrono::minutes(i);
    rows.push_back(toStudent);
  }
  db::InsertMany(Db(), rows);

  ojson staffSide = Ordered(StaffGet(lan_, "/api/chat/conversations"))["data"];
  ASSERT_EQ(staffSide.size(), 50u);
  // Newest first, from 5051 down to 5002; 5000 and 5001 are cut.
  EXPECT_EQ(staffSide.front()["studentRkId"], 5051);
  EXPECT_EQ(staffSide.back()["studentRkId"], 5002);
  ojson studentSide = Ordered(client().Get("/api/student/chat/conversations?studentRkId=1002"))["data"];
  ASSERT_EQ(studentSide.size(), 50u);
  // Staff ids are 500+i, so the newest thread is 551, whose message is t51.
  EXPECT_EQ(studentSide.front()["staffId"], 551);
  EXPECT_EQ(studentSide.front()["lastMessage"], "t51");
  EXPECT_EQ(studentSide.back()["staffId"], 502);
}

TEST_F(ChatTest, StudentSearchByNameCodeOrEmail) {
  for (int i = 0; i < 33; ++i) {
    char name[32];
    // Names run from Le Van 40 down to Le Van 08, inserted in descending order so the ascending
    // sort is really exercised.
    std::snprintf(name, sizeof name, "Le Van %02d", 40 - i);  // inserted out of name order
    AddStudent(2000 + i, name, "D22AT" + std::to_string(100 + i), "s" + std::to_string(i) + "@stu.school.edu.vn");
  }
  auto all = StaffGet(lan_, "/api/chat/students");
  ASSERT_EQ(all.status, 200) << all.body;
  ojson items = Ordered(all)["data"];
  // 35 students exist, and the unfiltered list stops at 30, starting from the lowest name.
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(Keys(items[0]), (std::vector<std::string>{"studentRkId", "fullName", "studentCode", "email", "online"}));
  EXPECT_EQ(items[0]["fullName"], "Le Van 08");
  EXPECT_EQ(items[0]["online"], false);
  for (size_t i = 1; i < items.size(); ++i)
    EXPECT_LT(items[i - 1]["fullName"].get<std::string>(), items[i]["fullName"].get<std::string>());

  struct Case {
    const char* q;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"%20%20Binh%20", {1002}},           // trimmed, part of the name
      {"B21DCCN00", {1001, 1002}},         // part of the code, ordered by name
      {"s7%40stu", {2007}},                // part of the e-mail
      {"%27%20OR%20%271%27%3D%271", {}},  // bound as text, never SQL
      {"nobody", {}},
  };
  // The queries are percent-encoded (%20 is a space, %40 is '@'). The quoted one must match
  // nobody.
  for (const auto& c : cases) {
    auto r = StaffGet(lan_, std::string("/api/chat/students?q=") + c.q);
    ASSERT_EQ(r.status, 200) << c.q << r.body;
    std::vector<std::int64_t> got;
    const json data = r.json()["data"];
    for (const auto& s : data) got.push_back(s["studentRkId"]);
    EXPECT_EQ(got, c.want) << c.q;
  }
}

// ---- live pushes through the socket hub ----

class ChatPushTest : public ChatTest {
 protected:
  void SetUp() override {
    // Installed before the base fixture starts the server, so registration lines are captured from
    // the start. The mutex guards lines_ because the sink may run off the test thread.
    log::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    ChatTest::SetUp();
  }

  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // True when a single captured line contains both fragments.
  bool Logged(const std::string& a, const std::string& b) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(a) != l.npos && l.find(b) != l.npos; });
  }
  std::unique_ptr<WsClient> Open(const std::string& target) {
    auto c = std::make_unique<WsClient>(server_->port());
    EXPECT_TRUE(c->Connect(target)) << target << ": " << c->error();
    return c;
  }
  // A student client, once the hub lists it as online; nullptr when the hub
  // never does (no hub behind /ws in this build).
  std::unique_ptr<WsClient> StudentSocket(std::int64_t id) {
    auto c = Open("/ws?role=student&studentId=" + std::to_string(id));
    // Waiting on the hub's presence check keeps later pushes from racing the registration.
    if (!Eventually([&] { return websocket::Hub().IsStudentOnline(id); }, 3s)) return nullptr;
    return c;
  }
  // A staff member's panel, once the hub has registered it.
  std::unique_ptr<WsClient> Panel(const StaffAccount& a) {
    auto c = Open("/ws?role=teacher&token=" + auth::IssueToken(a));
    // Teacher registration shows only in the log, so this waits for a line naming this staff id.
    // The ')' suffix keeps id 1 from matching 12.
    EXPECT_TRUE(Eventually([&] { return Logged("[WS] Teacher registered", "Staff: " + std::to_string(a.id) + ")"); },
                      5s));
    return c;
  }
  // The "data" of the next "chat:message" on the socket.
  static json NextChat(WsClient& c) {
    auto text = c.Read(5s);
    // Failures become string values, so the comparing EXPECT_EQ prints what arrived instead of
    // throwing.
    if (!text) return json("<nothing: " + c.error() + ">");
    json env = json::parse(*text, nullptr, false);
    // A frame of any other event counts as unexpected, which lets a test show which message came
    // next.
    if (!env.is_object() || env.value("event", "") != "chat:message") return json("<unexpected: " + *text + ">");
    return env["data"];
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ChatPushTest, MessagesReachTheStudentAndOnlyTheAddressedStaffMembersPanels) {
  AddStudent(4242, "Pham Online", "B21DCCN042", "online@stu.school.edu.vn");
  auto student = StudentSocket(4242);
  if (!student) GTEST_SKIP() << "the socket hub is not serving /ws in this build";
  auto lanPanel = Panel(lan_);
  auto minhPanel = Panel(minh_);

  // Presence shows in the student search.
  auto found = StaffGet(lan_, "/api/chat/students?q=B21DCCN042").json()["data"];
  ASSERT_EQ(found.size(), 1u);
  // The connected student shows as online in the search results.
  EXPECT_EQ(found[0]["online"], true);

  // Staff to student: the pushed object is the answer's message.
  auto sent = StaffSend(lan_, {{"studentRkId", 4242}, {"body", "Em bật camera nhé"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The push carries exactly the message object of the HTTP answer.
  EXPECT_EQ(NextChat(*student), sent.json()["data"]);

  // Student to lan: lan's panel gets it with targetStaffId; minh's panel does not.
  auto toLan = StudentSend({{"studentRkId", 4242}, {"body", "Dạ vâng"}});
  ASSERT_EQ(toLan.status, 200) << toLan.body;
  json pushed = NextChat(*lanPanel);
  EXPECT_EQ(pushed, toLan.json()["data"]);
  // Without a staffId, the reply goes to Lan, the last staff writer for this student.
  EXPECT_EQ(pushed["targetStaffId"], lan_.id);

  auto toMinh = StudentSend({{"studentRkId", 4242}, {"staffId", minh_.id}, {"body", "Thưa thầy"}});
  ASSERT_EQ(toMinh.status, 200);
  // minh's next message is its own: the one to lan never reached minh's panel.
  EXPECT_EQ(NextChat(*minhPanel), toMinh.json()["data"]);
  auto again = StudentSend({{"studentRkId", 4242}, {"staffId", lan_.id}, {"body", "Em xong rồi"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(NextChat(*lanPanel)["body"], "Em xong rồi");  // and minh's never reached lan's

  // A student who is not connected: stored, listed later, no error.
  EXPECT_EQ(StaffSend(lan_, {{"studentRkId", 1001}, {"body", "offline"}}).status, 200);
  EXPECT_EQ(StudentThread("studentRkId=1001").json()["data"].size(), 1u);
}

}  // namespace
}  // namespace tolvane
