// Every read here is best effort: a failed query counts as an absent row,
// and the answer is always 200 once the student id is valid.
#include "handlers/student_status.h"

#include <map>

#include "db/active_class.h"
#include "db/exam_active.h"
#include "db/orm.h"
#include "handlers/app_policy.h"
#include "handlers/common.h"
#include "handlers/monitoring_common.h"
#include "http/context.h"
#include "models/models.h"
#include "util/timefmt.h"
#include "util/unicode.h"

namespace tolvane::handlers {
namespace {

using db::ojson;

// Runs a read and gives its result, or the empty value when it fails.
template <class F>
auto Try(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    // {} value-initialises the read's return type, giving an empty optional, an empty vector or
    // row set, or 0 for a count. Only std::exception is caught, so any other throw still
    // propagates.
    return {};
  }
}

// A stored period of 0 or below counts as period 1: -2 and 0 both become 1, and 3 stays 3.
// Timetable rows and today's session and attendance rows all go through this, so their periods
// line up in the map lookups below.
std::int64_t AtLeastOne(std::int64_t period) { return period > 0 ? period : 1; }

// The status is polled by every client, so related reads share a round trip.

// The class's name and code and its keyword text; either row may be missing.
constexpr const char* kClassAndKeywords =
    "SELECT c.name, c.class_code, a.keywords FROM (SELECT ? AS rk_id) AS k"
    " LEFT JOIN classes AS c ON c.rk_id = k.rk_id"
    " LEFT JOIN class_allowed_apps AS a ON a.class_rk_id = k.rk_id LIMIT 1";

// Today's session rows (kind 0) and attendance rows (kind 1) of the student
// in the class, each kind in the order of its ids.
constexpr const char* kTodaysRows =
    "SELECT 0 AS kind, period, online_seconds, offline_seconds, 0 AS status, '' AS status_label, id"
    " FROM student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ?"
    " UNION ALL"
    " SELECT 1, period, 0, 0, status, status_label, id"
    " FROM attendance_results WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ?"
    " ORDER BY kind, id";

// Online and offline seconds of one period's session row, held in the sessions map below.
struct Seconds {
  std::int64_t online = 0, offline = 0;
};
// Status code and stored label of one period's attendance row. An empty label is later replaced by
// attendanceLabelFallback.
struct Attendance {
  std::int64_t status = 0;
  std::string label;
};

// paperSent follows whether the enrollment has paper_sent_at. The paper's id and title are added
// only when the paper was sent and a paper is attached.
ojson ExamObject(db::DB& db, const db::ActiveExamInfo& exam, std::int64_t student) {
  const bool sent = exam.Enrollment.paper_sent_at.has_value();
  // A failed count reads as 0 through Try, so the exam then shows as not submitted.
  const std::int64_t submissions = Try([&] {
    return db::From<models::ExamSubmission>(db)
        .Where("exam_room_id = ? AND student_rk_id = ?", {exam.Room.id, student})
        .Count();
  });
  ojson out = ojson::object();
  out["examRoomId"] = exam.Room.id;
  out["examName"] = exam.Room.name;
  out["startTime"] = timefmt::RFC3339(exam.Room.start_time);
  out["endTime"] = timefmt::RFC3339(exam.Room.end_time);
  out["quizUrl"] = exam.Room.quiz_url;
  out["paperSent"] = sent;
  out["submitted"] = submissions > 0;
  if (sent && exam.Paper) {
    out["paperId"] = exam.Paper->id;
    out["paperTitle"] = exam.Paper->title;
  }
  return out;
}

}  // namespace

std::string attendanceLabelFallback(std::int64_t status) {
  switch (status) {
    case 1: return "Nghỉ có phép";
    case 2: return "Nghỉ nửa buổi";
    case 3: return "Đi học muộn";
    case 4: return "Đi học đầy đủ";
    default: return "Nghỉ không phép";
  }
}

http::Handler GetStudentStatusHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::string raw = ctx.query("studentRkId");
    // An absent parameter is parsed as "0", so it fails the positive check with the same 400 as a
    // malformed one. For example, "abc" gives no value and "-5" gives -5; both are rejected.
    auto parsed = ParseInt(raw.empty() ? "0" : raw);
    if (!parsed || *parsed <= 0) return ctx.Error(400, "studentRkId is required");
    const std::int64_t student = *parsed;

    const Time now = clock::Now();
    const std::string today = LocalDateText(now);
    const LocalMinute local = LocalMinuteOf(now);

    // The timetable's class wins. Without one, the membership row that First returns supplies the
    // class, and a failed lookup leaves cls at 0.
    const db::ActiveClass resolved = db::FindActiveClassAndPeriodForStudent(db, student);
    std::int64_t cls = resolved.class_rk_id;
    if (cls <= 0) {
      auto member = Try([&] {
        return db::From<models::ClassStudent>(db).Where("student_rk_id = ?", {student}).First();
      });
      if (member) cls = member->class_rk_id;
    }
    // When no class is known, every class read is skipped and the names, keywords and timetable
    // rows stay empty.
    const bool class_known = cls > 0;

    std::string class_name, class_code, keyword_text;
    std::vector<models::ClassSchedule> rows;
    if (class_known) {
      // The LEFT JOINs start from the one-row table k, so a row comes back even when the class or
      // its allowed-apps row is missing.
      if (auto c = Try([&] { return db.QueryRow(kClassAndKeywords, {cls}); })) {
        class_name = c->Str(0);
        class_code = c->Str(1);
        // Keyword text that is only white space counts as none, so the class stays not configured.
        // Otherwise withBaseKeywords extends it.
        std::string keywords = util::TrimSpaceUnicode(c->Str(2));
        if (!keywords.empty()) keyword_text = withBaseKeywords(keywords);
      }
      // Only today's active rows for the local weekday are loaded. Their order, period then start
      // time, decides which row is current and the order of the shifts array.
      rows = Try([&] {
        return db::From<models::ClassSchedule>(db)
            .Where("class_rk_id = ? AND day_of_week = ? AND is_active = ?", {cls, local.day, true})
            .Order("period asc, start_time asc")
            .Find();
      });
    }
    const bool configured = !keyword_text.empty();

    const models::ClassSchedule* current = nullptr;
    // The first row in period order whose window holds the current minute is the current shift, so
    // overlapping windows resolve to the lower period.
    for (const auto& r : rows)
      if (WindowHolds(r.start_time, r.end_time, local.minute)) {
        current = &r;
        break;
      }
    const bool in_schedule = current != nullptr;
    // Without a current shift, the resolved period is reported if positive, else 0;
    // resolved.period 2 gives 2 even when no window holds the minute. A current row stored with
    // period 0 reports as 1.
    const std::int64_t current_period =
        current ? AtLeastOne(current->period) : (resolved.period > 0 ? resolved.period : 0);

    // Modes are checked in order: unknown class, then learning (keywords and a running shift),
    // then outside_schedule (keywords but no shift), else not_configured.
    std::string mode, label;
    if (!class_known) {
      mode = "not_configured", label = "Chưa xác định được lớp học";
    } else if (configured && in_schedule) {
      mode = "learning";
      // Without a course name the label gives only the period. Otherwise period 2, course X and
      // 07:00 to 09:00 give "Ca 2 — X (07:00–09:00)".
      label = current->course_name.empty()
                  ? "Đang giám sát — Ca " + std::to_string(current_period)
                  : "Ca " + std::to_string(current_period) + " — " + current->course_name + " (" +
                        current->start_time + "–" + current->end_time + ")";
    } else if (configured) {
      mode = "outside_schedule", label = "Ngoài giờ học";
    } else {
      mode = "not_configured", label = "Lớp chưa cấu hình ứng dụng được phép";
    }

    // Today's session and attendance rows by period (0 and below count as
    // 1); a row loaded later replaces an earlier one of the same period.
    std::map<std::int64_t, Seconds> sessions;
    std::map<std::int64_t, Attendance> attendance;
    if (class_known) {
      // Columns follow kTodaysRows: 0 kind, 1 period, 2 and 3 seconds, 4 status and 5 label. A
      // failed query gives no rows, so every shift then shows zero seconds and no attendance.
      for (const db::Row& r : Try([&] { return db.Query(kTodaysRows, {student, cls, today, student, cls, today}); })) {
        const std::int64_t period = AtLeastOne(r.Int(1));
        if (r.Int(0) == 0) sessions[period] = {r.Int(2), r.Int(3)};
        else attendance[period] = {r.Int(4), r.Str(5)};
      }
    }

    ojson shifts = ojson::array();
    // There is one item per timetable row. Session or attendance rows whose period has no
    // timetable row today do not appear in the answer.
    for (const auto& r : rows) {
      const std::int64_t period = AtLeastOne(r.period);
      auto s = sessions.find(period);
      auto a = attendance.find(period);
      ojson item = ojson::object();
      item["period"] = period;
      item["courseName"] = r.course_name;
      item["startTime"] = r.start_time;
      item["endTime"] = r.end_time;
      item["isActiveNow"] = WindowHolds(r.start_time, r.end_time, local.minute);
      item["onlineSeconds"] = s == sessions.end() ? 0 : s->second.online;
      item["offlineSeconds"] = s == sessions.end() ? 0 : s->second.offline;
      if (a == attendance.end()) {
        // -1 marks a period with no attendance row yet, apart from the stored codes that
        // attendanceLabelFallback maps.
        item["attendanceStatus"] = -1;
        item["attendanceLabel"] = "Chưa tính";
      } else {
        item["attendanceStatus"] = a->second.status;
        item["attendanceLabel"] = a->second.label.empty() ? attendanceLabelFallback(a->second.status) : a->second.label;
      }
      shifts.push_back(std::move(item));
    }

    ojson out = ojson::object();
    out["sessionDate"] = today;
    // The exam answer keeps the class names and the shifts. It clears the current-shift fields and
    // takes its keywords only from the room's allowed apps.
    if (auto exam = db::FindActiveExamForStudent(db, student)) {
      // An exam overrides whatever the timetable says.
      const std::string exam_keywords = withBaseKeywords(util::TrimSpaceUnicode(exam->Room.allowed_apps));
      out["monitorMode"] = "exam";
      out["monitorLabel"] = "Phòng thi: " + exam->Room.name;
      out["classRkId"] = cls;
      out["className"] = class_name;
      out["classCode"] = class_code;
      out["currentPeriod"] = 0;
      out["currentCourseName"] = "";
      out["currentShiftStart"] = "";
      out["currentShiftEnd"] = "";
      out["inScheduleNow"] = false;
      // Here the blocker follows only whether the room's keyword text came out non-empty, whatever
      // the timetable says.
      out["blockerActive"] = !exam_keywords.empty();
      out["allowedKeywords"] = exam_keywords;
      out["shifts"] = std::move(shifts);
      out["exam"] = ExamObject(db, *exam, student);
      return ctx.JSON(200, out);
    }
    out["monitorMode"] = mode;
    out["monitorLabel"] = label;
    out["classRkId"] = cls;
    out["className"] = class_name;
    out["classCode"] = class_code;
    out["currentPeriod"] = current_period;
    out["currentCourseName"] = current ? current->course_name : "";
    out["currentShiftStart"] = current ? current->start_time : "";
    out["currentShiftEnd"] = current ? current->end_time : "";
    out["inScheduleNow"] = in_schedule;
    // Outside an exam, the blocker runs only while a class with keywords has a shift in progress.
    out["blockerActive"] = configured && in_schedule;
    out["allowedKeywords"] = keyword_text;
    out["shifts"] = std::move(shifts);
    ctx.JSON(200, out);
  };
}

}  // namespace tolvane::handlers
