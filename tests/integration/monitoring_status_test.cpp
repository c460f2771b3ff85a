// The student status answer and the active exam lookup behind it, at frozen
// instants.
#include "db/exam_active.h"
#include "handlers/app_policy.h"
#include "monitoring_fixture.h"

namespace tolvane::monitoringtest {
namespace {

using models::ExamRoom;
using models::ExamRoomStudent;

constexpr std::int64_t kClass = 600;
constexpr std::int64_t kStudent = 8001;
// The base keyword list; the expectations show it appended after a comma to any class or exam
// keywords.
const std::string kBase(handlers::baseAllowedKeywords);

// Class 600 has a name, a code and one member, 8001, but no slots or keywords until a test adds
// them.
class StatusTest : public MonitoringTest {
 protected:
  void SetUp() override {
    MonitoringTest::SetUp();
    AddClass(kClass, "Lập trình C", "LTC01");
    AddStudent(kStudent);
    AddMember(kClass, kStudent);
  }

  // A non-200 answer fails the test, but its body is still returned.
  json Status(TestServer& server, std::int64_t student = kStudent) {
    auto r = server.client().Get("/api/student/status?studentRkId=" + std::to_string(student));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // Start and end go through At(), so they are local instants in the test zone.
  static ExamRoom AddRoom(const std::string& status, const std::string& start, const std::string& end,
                          const std::string& apps = "", const std::string& name = "Giữa kỳ") {
    ExamRoom room;
    room.name = name;
    room.status = status;
    room.start_time = At(start);
    room.end_time = At(end);
    room.allowed_apps = apps;
    room.quiz_url = "https://quiz.school.vn/1";
    db::Insert(Db(), room);
    return room;
  }
  static ExamRoomStudent Enrol(const ExamRoom& room, std::int64_t student = kStudent) {
    ExamRoomStudent e;
    e.exam_room_id = room.id;
    e.student_rk_id = student;
    db::Insert(Db(), e);
    return e;
  }
};

// Slots are added out of order and the shifts come back sorted by period. The Tuesday slot and the
// inactive slot are left out, and 11:45:59 still counts as inside period 2, which ends at 11:45.
TEST_F(StatusTest, LearningInsideAPeriod) {
  TestServer server;
  // Outer blanks are trimmed and inner spacing is kept, giving "Zalo, Chrome" before the base
  // list.
  SetKeywords(kClass, "  Zalo, Chrome ");
  AddSlot(kClass, 0, 2, "09:45", "11:45", "Toán");
  AddSlot(kClass, 0, 1, "07:30", "09:30", "");
  AddSlot(kClass, 1, 1, "07:30", "09:30", "Tuesday");
  AddSlot(kClass, 0, 3, "13:00", "15:00", "Inactive", false);
  SetNow("2024-05-06 11:45:59");  // the window's last minute

  // Today's session rows: one stored with period 0 shows under period 1.
  for (auto [period, online] : {std::pair{0, 600}, std::pair{2, 1200}}) {
    models::StudentSession s;
    s.student_rk_id = kStudent;
    s.class_rk_id = kClass;
    s.session_date = kMonday;
    s.period = period;
    s.online_seconds = online;
    s.offline_seconds = 7;
    db::Insert(Db(), s);
  }
  models::AttendanceResult a;
  a.class_rk_id = kClass;
  a.session_date = kMonday;
  a.period = 1;
  a.student_rk_id = kStudent;
  // With no label stored, the answer takes the label for status 3. Period 2 has no result at all,
  // so it shows -1 and a not-yet-computed label.
  a.status = 3;  // no stored label
  db::Insert(Db(), a);

  json expected = {
      {"sessionDate", "2024-05-06"},
      {"monitorMode", "learning"},
      {"monitorLabel", "Ca 2 — Toán (09:45–11:45)"},
      {"classRkId", kClass},
      {"className", "Lập trình C"},
      {"classCode", "LTC01"},
      {"currentPeriod", 2},
      {"currentCourseName", "Toán"},
      {"currentShiftStart", "09:45"},
      {"currentShiftEnd", "11:45"},
      {"inScheduleNow", true},
      {"blockerActive", true},
      {"allowedKeywords", "Zalo, Chrome," + kBase},
      {"shifts",
       {{{"period", 1}, {"courseName", ""}, {"startTime", "07:30"}, {"endTime", "09:30"}, {"isActiveNow", false},
         {"onlineSeconds", 600}, {"offlineSeconds", 7}, {"attendanceStatus", 3}, {"attendanceLabel", "Đi học muộn"}},
        {{"period", 2}, {"courseName", "Toán"}, {"startTime", "09:45"}, {"endTime", "11:45"}, {"isActiveNow", true},
         {"onlineSeconds", 1200}, {"offlineSeconds", 7}, {"attendanceStatus", -1},
         {"attendanceLabel", "Chưa tính"}}}},
  };
  auto r = server.client().Get("/api/student/status?studentRkId=8001");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), expected);
  // Keys in the documented order.
  EXPECT_EQ(r.body.rfind(R"({"sessionDate":"2024-05-06","monitorMode":"learning","monitorLabel":)", 0), 0u) << r.body;

  // A stored label is kept; a course-less period has the generic label.
  Db().Exec("UPDATE attendance_results SET status_label = ?", {"Có mặt"});
  // 07:30:00, the exact start of period 1, already counts as inside it. Period 1 has no course, so
  // the generic label is used.
  SetNow("2024-05-06 07:30:00");
  json early = Status(server);
  EXPECT_EQ(early["monitorLabel"], "Đang giám sát — Ca 1");
  EXPECT_EQ(early["currentPeriod"], 1);
  EXPECT_EQ(early["shifts"][0]["attendanceLabel"], "Có mặt");
  EXPECT_EQ(early["shifts"][0]["isActiveNow"], true);
}

TEST_F(StatusTest, OutsideScheduleAndNotConfigured) {
  TestServer server;
  AddSlot(kClass, 1, 1, "07:30", "09:30", "Tuesday only");
  SetNow("2024-05-06 08:00:00");

  // Without a keyword row, or with blanks only: not configured.
  json none = Status(server);
  EXPECT_EQ(none["monitorMode"], "not_configured");
  EXPECT_EQ(none["monitorLabel"], "Lớp chưa cấu hình ứng dụng được phép");
  EXPECT_EQ(none["allowedKeywords"], "");
  EXPECT_EQ(none["classRkId"], kClass);
  SetKeywords(kClass, " \t ");
  EXPECT_EQ(Status(server)["monitorLabel"], "Lớp chưa cấu hình ứng dụng được phép");

  // Configured, on a day without rows: the resolved fallback period.
  Db().Exec("UPDATE class_allowed_apps SET keywords = ?", {"zalo"});
  json outside = Status(server);
  EXPECT_EQ(outside["monitorMode"], "outside_schedule");
  EXPECT_EQ(outside["monitorLabel"], "Ngoài giờ học");
  EXPECT_EQ(outside["currentPeriod"], 1);
  EXPECT_EQ(outside["inScheduleNow"], false);
  EXPECT_EQ(outside["blockerActive"], false);
  EXPECT_EQ(outside["allowedKeywords"], "zalo," + kBase);
  EXPECT_EQ(outside["shifts"], json::array());
  EXPECT_EQ(outside["currentCourseName"], "");
  EXPECT_FALSE(outside.contains("exam"));
}

TEST_F(StatusTest, StudentInNoClass) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  // Student 4242 does not exist, so every class field is zero or empty.
  json s = Status(server, 4242);
  EXPECT_EQ(s["monitorMode"], "not_configured");
  EXPECT_EQ(s["monitorLabel"], "Chưa xác định được lớp học");
  EXPECT_EQ(s["classRkId"], 0);
  EXPECT_EQ(s["className"], "");
  EXPECT_EQ(s["currentPeriod"], 0);
  EXPECT_EQ(s["shifts"], json::array());
  EXPECT_EQ(s["blockerActive"], false);
}

TEST_F(StatusTest, BadStudentId) {
  TestServer server;
  // A missing, empty, non-numeric, zero, negative or exponent-form id all give the same 400.
  for (const char* q : {"", "?studentRkId=", "?studentRkId=abc", "?studentRkId=0", "?studentRkId=-3", "?studentRkId=1e3"}) {
    auto r = server.client().Get(std::string("/api/student/status") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.json(), json({{"error", "studentRkId is required"}})) << q;
  }
}

// A ready room whose window contains now takes over: period and course are cleared and
// inScheduleNow is false even though 08:00 is inside period 1. Blocking stays on, the room's
// keywords replace the class's, and today's shifts are still listed.
TEST_F(StatusTest, RunningExamOverridesTheTimetable) {
  TestServer server;
  SetKeywords(kClass, "zalo");
  AddSlot(kClass, 0, 1, "07:30", "09:30", "Toán");
  SetNow("2024-05-06 08:00:00");
  ExamRoom room = AddRoom("ready", "2024-05-06 08:00:00", "2024-05-06 09:00:00", "  code, devenv ");
  ExamRoomStudent enrol = Enrol(room);

  json s = Status(server);
  EXPECT_EQ(s["monitorMode"], "exam");
  EXPECT_EQ(s["monitorLabel"], "Phòng thi: Giữa kỳ");
  EXPECT_EQ(s["currentPeriod"], 0);
  EXPECT_EQ(s["currentCourseName"], "");
  EXPECT_EQ(s["inScheduleNow"], false);
  EXPECT_EQ(s["blockerActive"], true);
  EXPECT_EQ(s["allowedKeywords"], "code, devenv," + kBase);
  EXPECT_EQ(s["classRkId"], kClass);
  EXPECT_EQ(s["shifts"].size(), 1u);
  EXPECT_EQ(s["exam"], json({{"examRoomId", room.id}, {"examName", "Giữa kỳ"},
                             {"startTime", "2024-05-06T08:00:00+07:00"}, {"endTime", "2024-05-06T09:00:00+07:00"},
                             {"quizUrl", "https://quiz.school.vn/1"}, {"paperSent", false}, {"submitted", false}}));

  // An assigned paper shows only once it was sent; a submission counts.
  models::ExamPaper paper;
  paper.exam_room_id = room.id;
  paper.title = "Đề A";
  db::Insert(Db(), paper);
  // A paper is assigned but not sent yet, so no paper fields appear.
  enrol.assigned_paper_id = paper.id;
  db::Save(Db(), enrol);
  EXPECT_FALSE(Status(server)["exam"].contains("paperId"));
  // Setting paper_sent_at and adding a submission turns on paperSent, submitted and the paper's id
  // and title.
  enrol.paper_sent_at = At("2024-05-06 08:00:05");
  db::Save(Db(), enrol);
  models::ExamSubmission sub;
  sub.exam_room_id = room.id;
  sub.student_rk_id = kStudent;
  db::Insert(Db(), sub);
  json exam = Status(server)["exam"];
  EXPECT_EQ(exam["paperSent"], true);
  EXPECT_EQ(exam["submitted"], true);
  EXPECT_EQ(exam["paperId"], paper.id);
  EXPECT_EQ(exam["paperTitle"], "Đề A");

  // A room without a list hands out the base list alone; one second after
  // the window the class rules are back.
  Db().Exec("UPDATE exam_rooms SET allowed_apps = ''");
  // With an empty room list the base list comes alone, with no leading comma.
  EXPECT_EQ(Status(server)["allowedKeywords"], kBase);
  SetNow("2024-05-06 09:00:01");
  // 09:00:01 is past the room's end and inside period 1, with keywords configured, so learning
  // mode returns.
  EXPECT_EQ(Status(server)["monitorMode"], "learning");
}

// ---- the active exam lookup ----

class ActiveExamTest : public StatusTest {};

// Both ends of the window count, down to the millisecond, and only rooms with status "ready"
// match. An id of zero, a negative id or an id with no enrollment finds nothing.
TEST_F(ActiveExamTest, WindowBothEndsIncludedAndOnlyReadyRooms) {
  SetNow("2024-05-06 08:00:00");
  ExamRoom starts = AddRoom("ready", "2024-05-06 08:00:00", "2024-05-06 10:00:00");
  Enrol(starts);
  ASSERT_TRUE(db::FindActiveExamForStudent(Db(), kStudent));
  EXPECT_EQ(db::FindActiveExamForStudent(Db(), kStudent)->Room.id, starts.id);
  SetNow("2024-05-06 10:00:00");
  EXPECT_TRUE(db::FindActiveExamForStudent(Db(), kStudent));
  // Moves the frozen clock 1 ms past the end, showing that the end is compared below whole-second
  // precision.
  clock::AdvanceForTesting(std::chrono::milliseconds(1));
  EXPECT_FALSE(db::FindActiveExamForStudent(Db(), kStudent));
  SetNow("2024-05-06 07:59:59");
  EXPECT_FALSE(db::FindActiveExamForStudent(Db(), kStudent));

  SetNow("2024-05-06 09:00:00");
  for (const char* status : {"draft", "ended", "cancelled", ""}) {
    Db().Exec("UPDATE exam_rooms SET status = ?", {status});
    EXPECT_FALSE(db::FindActiveExamForStudent(Db(), kStudent)) << status;
  }
  Db().Exec("UPDATE exam_rooms SET status = 'ready'");
  EXPECT_FALSE(db::FindActiveExamForStudent(Db(), 0));
  EXPECT_FALSE(db::FindActiveExamForStudent(Db(), -kStudent));
  EXPECT_FALSE(db::FindActiveExamForStudent(Db(), 4242));
}

// The room with the latest start wins. Among rooms with the same start, the one whose enrollment
// was inserted first wins: late2 was enrolled before late.
TEST_F(ActiveExamTest, LaterStartWinsThenFirstEnrollment) {
  SetNow("2024-05-06 09:00:00");
  ExamRoom early = AddRoom("ready", "2024-05-06 08:00:00", "2024-05-06 11:00:00", "", "early");
  ExamRoom late = AddRoom("ready", "2024-05-06 08:30:00", "2024-05-06 11:00:00", "", "late");
  ExamRoom late2 = AddRoom("ready", "2024-05-06 08:30:00", "2024-05-06 11:00:00", "", "late2");
  Enrol(early);
  Enrol(late2);  // enrolled first among the two later rooms
  Enrol(late);
  auto found = db::FindActiveExamForStudent(Db(), kStudent);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Room.name, "late2");
  EXPECT_EQ(found->Enrollment.exam_room_id, late2.id);
  EXPECT_FALSE(found->Paper);
}

// A missing paper only empties Paper; the enrollment and the room are still returned.
TEST_F(ActiveExamTest, DeletedPaperLeavesRoomAndEnrollment) {
  SetNow("2024-05-06 09:00:00");
  ExamRoom room = AddRoom("ready", "2024-05-06 08:00:00", "2024-05-06 11:00:00");
  ExamRoomStudent e = Enrol(room);
  models::ExamPaper paper;
  paper.exam_room_id = room.id;
  paper.title = "Đề B";
  db::Insert(Db(), paper);
  e.assigned_paper_id = paper.id;
  db::Save(Db(), e);
  auto with = db::FindActiveExamForStudent(Db(), kStudent);
  ASSERT_TRUE(with && with->Paper);
  EXPECT_EQ(with->Paper->title, "Đề B");
  Db().Exec("DELETE FROM exam_papers");
  auto without = db::FindActiveExamForStudent(Db(), kStudent);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->Enrollment.id, e.id);
  EXPECT_EQ(without->Room.id, room.id);
  EXPECT_FALSE(without->Paper);
}

}  // namespace
}  // namespace tolvane::monitoringtest
