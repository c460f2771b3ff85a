// The database side of the student benchmark.
//
//   bench_student_db seed HOST PORT USER DB
//     Creates DB afresh and fills it with a simulated school: 50 classes of
//     40 students (rkIds 200001..202000; student i is in class 1001 + i % 50),
//     a timetable of four periods a day on every day (so that every minute
//     lies in a period), keyword lists, 20 accepted access points and 20 past
//     exam rooms of 40 students each, plus one running room of 40 students.
//
//   bench_student_db sql HOST PORT USER DB ENDPOINT SECONDS THREADS
//     The database-bound ceiling of ENDPOINT: THREADS threads send the SQL
//     statements that the endpoint's handler sends for one request, for a
//     random student, in a loop for SECONDS seconds, over the same pool layer
//     as the server (prepared statements, one pooled connection per call).
//     Prints "<requests per second>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/active_class.h"
#include "db/db.h"
#include "db/exam_active.h"
#include "db/migrate.h"
#include "db/orm.h"
#include "models/models.h"
#include "util/clock.h"
#include "util/timefmt.h"

namespace {

using namespace tolvane;

// Sizes of the simulated school: 50 classes of 40 students make 2000 students. kAccessPoints and
// kProcesses bound the random access point and process numbers that the sql mode draws.
constexpr int kClasses = 50;
constexpr int kStudents = 2000;
constexpr std::int64_t kFirstClass = 1001;
constexpr std::int64_t kFirstStudent = 200001;
constexpr int kAccessPoints = 200;
constexpr int kProcesses = 100;

// Maps a student to a class by their offset modulo 50: 200001 gives 1001, 200050 gives 1050 and
// 200051 wraps back to 1001.
std::int64_t ClassOf(std::int64_t student) { return kFirstClass + (student - kFirstStudent) % kClasses; }

// Formats the date in the local time zone as YYYY-MM-DD; tm_year counts from 1900 and tm_mon from
// 0, hence the additions.
std::string LocalDate(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Inserts rows in batches of at most 500 by copying each slice into its own vector. The 1400
// schedule rows go in as 500, 500 and 400; an empty vector inserts nothing.
template <class T>
void InsertAll(db::DB& d, std::vector<T>& rows) {
  for (size_t i = 0; i < rows.size(); i += 500) {
    std::vector<T> batch(rows.begin() + static_cast<std::ptrdiff_t>(i),
                         rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + 500)));
    db::InsertMany(d, batch);
  }
}

// Migrates the schema, then builds every row in memory and inserts the tables in order. Exam rooms
// are inserted one at a time, because each roster needs its room's id.
void Seed(db::DB& d) {
  db::AutoMigrate(d);
  std::vector<models::Class> classes;
  std::vector<models::ClassSchedule> slots;
  std::vector<models::ClassAllowedApp> allowed;
  // The four windows cover 00:00 to 23:59 with no gap at minute resolution, so any time of day
  // falls in some period.
  const char* windows[][2] = {{"00:00", "05:59"}, {"06:00", "11:59"}, {"12:00", "17:59"}, {"18:00", "23:59"}};
  for (int c = 0; c < kClasses; ++c) {
    models::Class cls;
    cls.rk_id = kFirstClass + c;
    cls.name = "Lớp " + std::to_string(cls.rk_id);
    cls.class_code = "L" + std::to_string(cls.rk_id);
    cls.is_studying = true;
    classes.push_back(cls);
    allowed.push_back({cls.rk_id, "zalo, chrome.exe, code, teams"});
    for (int day = 0; day < 7; ++day)
      for (int p = 0; p < 4; ++p) {
        models::ClassSchedule s;
        s.class_rk_id = cls.rk_id;
        s.day_of_week = day;
        s.period = p + 1;
        s.start_time = windows[p][0];
        s.end_time = windows[p][1];
        s.course_name = "Môn " + std::to_string(p + 1);
        slots.push_back(s);
      }
  }
  std::vector<models::Student> students;
  std::vector<models::ClassStudent> members;
  for (int i = 0; i < kStudents; ++i) {
    models::Student s;
    s.rk_id = kFirstStudent + i;
    s.student_code = "SV" + std::to_string(s.rk_id);
    s.full_name = "Sinh viên " + std::to_string(s.rk_id);
    s.email = "sv" + std::to_string(s.rk_id) + "@school.edu.vn";
    students.push_back(s);
    members.push_back({ClassOf(s.rk_id), s.rk_id});
  }
  std::vector<models::AcceptedWifi> accepted;
  // Twenty access points whose MAC and key end in the index in two hex digits, so index 19 gives
  // suffix 13.
  for (int a = 0; a < 20; ++a) {
    models::AcceptedWifi w;
    char mac[32], key[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", a);
    std::snprintf(key, sizeof key, "0200000000%02x", a);
    w.bssid = mac;
    w.bssid_key = key;
    w.ssid = "School-" + std::to_string(a);
    w.ssid_key = "school-" + std::to_string(a);
    accepted.push_back(w);
  }
  InsertAll(d, classes);
  InsertAll(d, slots);
  InsertAll(d, allowed);
  InsertAll(d, students);
  InsertAll(d, members);
  InsertAll(d, accepted);

  // Past rooms, and one running now, each with 40 students.
  const Time now = clock::Now();
  // r runs from 0 to 20, so there are 21 rooms: 20 ended and one running.
  for (int r = 0; r <= 20; ++r) {
    models::ExamRoom room;
    room.name = "Phòng " + std::to_string(r);
    room.status = r < 20 ? "ended" : "ready";
    // Ended room r started r+1 days ago and lasted two hours. For r = 0 it ran from now-24h to
    // now-22h. The running room (r = 20) spans now-24h to now+24h, so it contains the current
    // time.
    room.start_time = r < 20 ? now - std::chrono::hours(24 * (r + 1)) : now - std::chrono::hours(24);
    room.end_time = r < 20 ? room.start_time + std::chrono::hours(2) : now + std::chrono::hours(24);
    room.allowed_apps = "code, devenv";
    // The roster below uses room.id as it stands after this insert.
    db::Insert(d, room);
    std::vector<models::ExamRoomStudent> roster;
    for (int k = 0; k < 40; ++k) {
      models::ExamRoomStudent e;
      e.exam_room_id = room.id;
      // 13k stays below 520 for k under 40, so adding r*97 modulo 2000 gives 40 distinct students
      // per room. For r = 0: 200001, 200014, …; for r = 20, k = 0: 201941.
      e.student_rk_id = kFirstStudent + (r * 97 + k * 13) % kStudents;
      roster.push_back(e);
    }
    InsertAll(d, roster);
  }
}

// ---- the statements of each handler, for one request ----

// handlers/session_logs.cpp
constexpr const char* kUpsertSession =
    "INSERT INTO student_sessions (created_at, updated_at, student_rk_id, class_rk_id, session_date, period,"
    " online_seconds, offline_seconds, wifi_ssids, last_active_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON DUPLICATE KEY UPDATE"
    " online_seconds = online_seconds + VALUES(online_seconds),"
    " offline_seconds = offline_seconds + VALUES(offline_seconds),"
    " wifi_ssids = IF(CHAR_LENGTH(VALUES(wifi_ssids)) > 0 AND CHAR_LENGTH(COALESCE(wifi_ssids, '')) = 0,"
    " VALUES(wifi_ssids), wifi_ssids),"
    " last_active_at = VALUES(last_active_at),"
    " updated_at = VALUES(updated_at)";
// handlers/student_status.cpp
constexpr const char* kClassAndKeywords =
    "SELECT c.name, c.class_code, a.keywords FROM (SELECT ? AS rk_id) AS k"
    " LEFT JOIN classes AS c ON c.rk_id = k.rk_id"
    " LEFT JOIN class_allowed_apps AS a ON a.class_rk_id = k.rk_id LIMIT 1";
// Merges today's session rows (kind 0) and attendance rows (kind 1) into one result, sessions
// first, each ordered by id. The six placeholders take student, class and date twice.
constexpr const char* kTodaysRows =
    "SELECT 0 AS kind, period, online_seconds, offline_seconds, 0 AS status, '' AS status_label, id"
    " FROM student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ?"
    " UNION ALL"
    " SELECT 1, period, 0, 0, status, status_label, id"
    " FROM attendance_results WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ?"
    " ORDER BY kind, id";
// handlers/wifi_policy.cpp
constexpr const char* kUpsertWifi =
    "INSERT INTO wifi_pool (created_at, updated_at, ssid, ssid_key, bssid, bssid_key, hit_count, last_seen_at,"
    " last_student_rk_id) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)"
    " ON DUPLICATE KEY UPDATE"
    " hit_count = COALESCE(hit_count, 0) + 1,"
    " last_seen_at = VALUES(last_seen_at),"
    " ssid = VALUES(ssid),"
    " ssid_key = VALUES(ssid_key),"
    " bssid = VALUES(bssid),"
    " last_student_rk_id = IF(VALUES(last_student_rk_id) > 0, VALUES(last_student_rk_id), last_student_rk_id),"
    " updated_at = VALUES(updated_at)";
// handlers/app_policy.cpp
constexpr const char* kUpsertApp =
    "INSERT INTO app_pool (created_at, updated_at, process_name, process_key, window_title, keyword, hit_count,"
    " last_seen_at, last_student_rk_id, last_class_rk_id) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)"
    " ON DUPLICATE KEY UPDATE"
    " hit_count = COALESCE(hit_count, 0) + 1,"
    " last_seen_at = VALUES(last_seen_at),"
    " window_title = VALUES(window_title),"
    " process_name = VALUES(process_name),"
    " last_student_rk_id = VALUES(last_student_rk_id),"
    " last_class_rk_id = IF(VALUES(last_class_rk_id) > 0, VALUES(last_class_rk_id), last_class_rk_id),"
    " updated_at = VALUES(updated_at)";

// Sends the sync-log statements: class and period lookup, avatar update, session upsert, then a
// read-back of the session row. Times are truncated to milliseconds before they are bound.
void SyncLog(db::DB& d, std::int64_t student) {
  const Time now = timefmt::TruncateToMillis(clock::Now());
  const std::string date = LocalDate(now);
  db::ActiveClass a = db::FindActiveClassAndPeriodForStudent(d, student);
  // With no active period the row goes to period 1, so the upsert always has a period key.
  const std::int64_t period = a.period > 0 ? a.period : 1;
  d.Exec("UPDATE students SET avatar = ?, updated_at = ? WHERE rk_id = ?",
         {"https://cdn.school.vn/" + std::to_string(student) + ".png", now, student});
  const std::string wifi = "Lab-" + std::to_string(ClassOf(student));
  // Binds the ten placeholders in column order. It adds 30 online seconds and 0 offline; a repeat
  // hit on the same student, class, date and period accumulates through ON DUPLICATE KEY.
  d.Exec(kUpsertSession, {now, now, student, a.class_rk_id, date, period, 30, 0, wifi, now});
  db::From<models::StudentSession>(d)
      .Where("student_rk_id = ? AND class_rk_id = ? AND session_date = ? AND period = ?",
             {student, a.class_rk_id, date, period})
      .Order("id ASC")
      .First();
}

// Sends the status statements: class lookup, class name and keywords, today's schedule, today's
// session and attendance rows, and a submission count when an exam is running.
void Status(db::DB& d, std::int64_t student) {
  const Time now = clock::Now();
  const std::string today = LocalDate(now);
  // The day index selects the schedule rows for today's day_of_week; the seed fills all seven
  // days, so some rows always match.
  const int day = db::scheduleDayIndex(now);
  db::ActiveClass a = db::FindActiveClassAndPeriodForStudent(d, student);
  const std::int64_t cls = a.class_rk_id;
  d.QueryRow(kClassAndKeywords, {cls});
  db::From<models::ClassSchedule>(d)
      .Where("class_rk_id = ? AND day_of_week = ? AND is_active = ?", {cls, day, true})
      .Order("period asc, start_time asc")
      .Find();
  d.Query(kTodaysRows, {student, cls, today, student, cls, today});
  // The submission count runs only for a student on an active exam roster, so most requests skip
  // it.
  if (auto exam = db::FindActiveExamForStudent(d, student))
    db::From<models::ExamSubmission>(d)
        .Where("exam_room_id = ? AND student_rk_id = ?", {exam->Room.id, student})
        .Count();
}

// Upserts one of at most 200 access points and reads the row back by key. ap % 256 keeps the hex
// suffix at two digits: ap 26 gives 1a.
void ReportWifi(db::DB& d, std::int64_t student, int ap) {
  const Time now = timefmt::TruncateToMillis(clock::Now());
  char key[32], mac[32];
  std::snprintf(key, sizeof key, "0a00000000%02x", ap % 256);
  std::snprintf(mac, sizeof mac, "0a:00:00:00:00:%02x", ap % 256);
  const std::string ssid = "Phong-" + std::to_string(ap);
  // Eight values for eight placeholders; hit_count is the literal 1 in the statement.
  d.Exec(kUpsertWifi, {now, now, ssid, "phong-" + std::to_string(ap), std::string(mac), std::string(key), now, student});
  db::From<models::WifiPoolEntry>(d).Where("bssid_key = ?", {std::string(key)}).Order("id ASC").First();
}

// Upserts one of 100 process names for the student's class, then reads the row back by
// process_key.
void ReportBlockedApp(db::DB& d, std::int64_t student, int process) {
  const Time now = timefmt::TruncateToMillis(clock::Now());
  const std::string name = "Game" + std::to_string(process) + ".exe";
  const std::string key = "game" + std::to_string(process) + ".exe";
  const std::int64_t cls = db::FindActiveClassForStudent(d, student);
  d.Exec(kUpsertApp, {now, now, name, key, "Cửa sổ", "game" + std::to_string(process), now, student, cls});
  db::From<models::AppPoolEntry>(d).Where("process_key = ?", {key}).Order("id ASC").First();
}

// Runs THREADS workers on the shared pool until the timer sets stop. Each worker picks a random
// student and runs the endpoint's statements. It prints successful calls per second and returns 1
// if any call threw.
int RunSql(db::DB& d, const std::string& endpoint, int seconds, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Fixed seeds make runs repeatable: thread 0 uses 1, thread 1 uses 7920.
      std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
      std::uniform_int_distribution<int> pick(0, kStudents - 1), ap(0, kAccessPoints - 1), proc(0, kProcesses - 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::int64_t student = kFirstStudent + pick(rng);
        try {
          // An endpoint name other than the first three runs ReportBlockedApp.
          if (endpoint == "sync-log") SyncLog(d, student);
          else if (endpoint == "status") Status(d, student);
          else if (endpoint == "report-wifi") ReportWifi(d, student, ap(rng));
          else ReportBlockedApp(d, student, proc(rng));
          done.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception& e) {
          // Only the first failure's message is printed, so a broken setup does not flood stderr.
          if (failed.fetch_add(1) == 0) std::fprintf(stderr, "%s\n", e.what());
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // Elapsed time includes the wait for in-flight calls to finish, matching the done count, which
  // covers those calls too.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%ld requests failed\n", failed.load());
  std::printf("%.1f\n", static_cast<double>(done.load()) / elapsed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both modes need HOST PORT USER DB; sql must have exactly nine arguments, or it falls through
  // to "bad arguments".
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s seed|sql HOST PORT USER DB [ENDPOINT SECONDS THREADS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "seed") {
      // Connects with an empty password.
      auto d = db::ConnectDB(argv[2], argv[3], argv[4], "", argv[5], 4);
      Seed(*d);
      return 0;
    }
    if (mode == "sql" && argc == 9) {
      const int threads = std::atoi(argv[8]);
      db::Config cfg;
      cfg.host = argv[2];
      cfg.port = argv[3];
      cfg.user = argv[4];
      cfg.database = argv[5];
      // One pool slot per thread, so each worker can hold a connection.
      cfg.pool_size = threads;
      db::DB d(cfg);
      // Ping reports an unreachable database before the timed run starts.
      d.Ping();
      return RunSql(d, argv[6], std::atoi(argv[7]), threads);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
