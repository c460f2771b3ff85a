// Shared set-up of the student-monitoring tests: a school in the zone
// Asia/Ho_Chi_Minh with the clock frozen at chosen local instants, and
// helpers that seed classes, students and timetables.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/scoped_env.h"
#include "support/test_db.h"
#include "support/test_server.h"
#include "util/clock.h"

namespace tolvane::monitoringtest {

using nlohmann::json;
using testsupport::HeaderList;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::TestServer;

// Monday 6 May 2024 is the reference week: timetable day 0.
inline constexpr const char* kMonday = "2024-05-06";

// Base of every monitoring test. It sets the zone and the token secret, and its static helpers
// write rows straight into Db(), bypassing the HTTP handlers. They can be called before or after a
// TestServer starts.
class MonitoringTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Set during SetUp, so the secret is in place before any test body runs, including the Staff()
    // calls.
    env_.Set("JWT_SECRET", "monitoring-secret");
  }
  // Drops any instant left by SetNow or AdvanceForTesting, so a later test never inherits a frozen
  // time.
  void TearDown() override { clock::ResetForTesting(); }

  // A local wall-clock instant "YYYY-MM-DD HH:MM[:SS]" in the test zone.
  static Time At(const std::string& local) {
    // Fields are read in order and sscanf stops at the first mismatch, so a string without ":SS"
    // leaves sec at 0. The year and month are then shifted into std::tm's ranges, for example
    // "2024-05-06 08:00" gives tm_year 124, tm_mon 4 and tm_sec 0.
    std::tm tm{};
    int sec = 0;
    std::sscanf(local.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                &sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_sec = sec;
    // With -1, mktime decides for itself whether daylight saving applies. mktime reads the fields
    // in the process's local zone, which zone_ sets for the whole test.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  // Freezes the clock that the server reads. TearDown undoes this, so every test that depends on
  // "now" must call SetNow itself.
  static void SetNow(const std::string& local) { clock::SetForTesting(At(local)); }

  static models::Class AddClass(std::int64_t rk, const std::string& name = "", const std::string& code = "",
                                bool studying = false) {
    models::Class c;
    c.rk_id = rk;
    // An empty name or code is filled from rk; for example, rk 500 gives class code "C500".
    c.name = name.empty() ? "Lớp " + std::to_string(rk) : name;
    c.class_code = code.empty() ? "C" + std::to_string(rk) : code;
    c.is_studying = studying;
    db::Insert(Db(), c);
    return c;
  }
  static models::Student AddStudent(std::int64_t rk, const std::string& name = "") {
    models::Student s;
    s.rk_id = rk;
    // The student code is "SV" followed by rk; the session-list expectations for student 9002 rely
    // on this form and on the derived email.
    s.student_code = "SV" + std::to_string(rk);
    s.full_name = name.empty() ? "Sinh viên " + std::to_string(rk) : name;
    s.email = "sv" + std::to_string(rk) + "@school.edu.vn";
    db::Insert(Db(), s);
    return s;
  }
  // The membership row is how the sync-log and status handlers find a student's class.
  static void AddMember(std::int64_t cls, std::int64_t student) {
    models::ClassStudent m{cls, student};
    db::Insert(Db(), m);
  }
  // Day 0 is Monday, as with kMonday. Times are "HH:MM" strings, and inactive slots are stored but
  // ignored by the handlers.
  static models::ClassSchedule AddSlot(std::int64_t cls, int day, int period, const std::string& start,
                                       const std::string& end, const std::string& course = "", bool active = true) {
    models::ClassSchedule s;
    s.class_rk_id = cls;
    s.day_of_week = day;
    s.period = period;
    s.start_time = start;
    s.end_time = end;
    s.course_name = course;
    s.is_active = active;
    db::Insert(Db(), s);
    return s;
  }
  // Inserts the class's only keyword row; tests that change the keywords later UPDATE this row
  // instead of calling SetKeywords again.
  static void SetKeywords(std::int64_t cls, const std::string& keywords) {
    models::ClassAllowedApp a{cls, keywords};
    db::Insert(Db(), a);
  }

  // Builds a Bearer header for staff account 1, needed by the routes that answer 401 without it.
  static HeaderList Staff() {
    models::StaffAccount a;
    a.id = 1;
    a.email = "gv@school.edu.vn";
    return {{"Authorization", "Bearer " + auth::IssueToken(a)}};
  }

  // Runs fn(i) for i in [0, n) on `threads` threads, each with its own
  // keep-alive client of the server, all starting together.
  static void InParallel(TestServer& server, int n, int threads,
                         const std::function<void(HttpClient&, int)>& fn) {
    std::vector<std::thread> pool;
    // Hands out work: fetch_add returns the old value, so each index below n reaches exactly one
    // thread. With n 50 and 10 threads, the draws 0 to 49 run fn, and each thread then draws one
    // value of 50 or more and stops.
    std::atomic<int> next{0};
    // A start barrier: each thread counts itself in only after its client exists, then spins until
    // all have done so, so the requests overlap as much as possible.
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      // The lambda captures locals by reference; this holds only because every thread is joined
      // before InParallel returns. fn runs on several threads at once and must tolerate that.
      pool.emplace_back([&] {
        HttpClient client(server.port());
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(client, i);
      });
    }
    for (auto& t : pool) t.join();
  }

  // Constructed with the fixture and alive for the whole test, so At() and the server both see the
  // school's zone.
  testsupport::InZone zone_{"Asia/Ho_Chi_Minh"};
  testsupport::ScopedEnv env_;
};

}  // namespace tolvane::monitoringtest
