// Timetable resolution against the test database at exact instants: the
// class and period a student is in, the period of a class on a date, and
// period N of a class on a day. The process runs in Ho Chi Minh City's zone
// (UTC+7), so a UTC-only reading of the clock would fail these cases.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "db/active_class.h"
#include "db/orm.h"
#include "handlers/schedule_rules.h"
#include "models/models.h"
#include "support/scoped_env.h"
#include "support/test_db.h"
#include "util/clock.h"

namespace tolvane {
namespace {

using models::ClassSchedule;
using models::ClassStudent;

// A local wall-clock instant of the process's zone.
Time Local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// 2024-05-06 is a Monday; the week runs to Sunday 2024-05-12.
Time Weekday(int day, int h, int mi, int s = 0) { return Local(2024, 5, 6 + day, h, mi, s); }

ClassSchedule Row(std::int64_t cls, std::int64_t day, std::int64_t period, const char* start, const char* end,
                  bool active = true) {
  ClassSchedule r;
  r.class_rk_id = cls;
  r.day_of_week = day;
  r.period = period;
  r.start_time = start;
  r.end_time = end;
  r.is_active = active;
  return r;
}

std::shared_ptr<db::DB> UnreachableDb() {
  db::Config c;
  c.host = "127.0.0.1";
  c.port = "1";
  c.user = "nobody";
  c.acquire_timeout = std::chrono::milliseconds(200);
  return std::make_shared<db::DB>(c);
}

class ActiveClassTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    zone_ = std::make_unique<testsupport::InZone>("Asia/Ho_Chi_Minh");
  }
  void TearDown() override {
    clock::ResetForTesting();
    zone_.reset();
  }
  void Insert(std::vector<ClassSchedule> rows) { db::InsertMany(Db(), rows); }
  void Member(std::int64_t cls, std::int64_t student) {
    ClassStudent m{cls, student};
    db::Insert(Db(), m);
  }

  std::unique_ptr<testsupport::InZone> zone_;
};

TEST_F(ActiveClassTest, WindowsHoldAtTheirBoundaryMinutesOnTheirOwnDay) {
  // Student 501 is in classes 10 and 20. Class 20 carries the windows; class
  // 10 (the lower rkId) only a Wednesday row, so it is the fallback answer
  // whenever no window holds.
  Member(20, 501);
  Member(10, 501);
  Insert({
      Row(10, 2, 3, "13:00", "15:00"),
      Row(20, 0, 1, "07:30", "09:30"),
      Row(20, 0, 2, "09:45", "11:45"),
      Row(20, 1, 0, "10:00", "10:30"),        // period 0 reads as 1
      Row(20, 3, 4, "08:00:00", "08:00:00"),  // with seconds: both ends minute 0
      Row(20, 6, 3, "10:00", "11:00"),        // Sundays only
      Row(20, 5, 2, "00:00", "23:59", false),  // inactive: never holds
  });
  struct Case {
    const char* what;
    Time now;
    std::int64_t cls, period;
  } cases[] = {
      {"Mon 09:30 end of period 1", Weekday(0, 9, 30), 20, 1},
      {"Mon 09:30:59 still minute 570", Weekday(0, 9, 30, 59), 20, 1},
      {"Mon 09:31 between windows", Weekday(0, 9, 31), 10, 1},
      {"Mon 09:45 start of period 2", Weekday(0, 9, 45), 20, 2},
      {"Mon 07:29 before the first window", Weekday(0, 7, 29), 10, 1},
      {"Tue 10:30:59 window ending 10:30", Weekday(1, 10, 30, 59), 20, 1},
      {"Tue 10:31 after it", Weekday(1, 10, 31), 10, 1},
      {"Thu 00:00 holds the seconds row", Weekday(3, 0, 0, 30), 20, 4},
      {"Thu 08:00 does not", Weekday(3, 8, 0), 10, 1},
      {"Sun 10:15 day 6", Weekday(6, 10, 15), 20, 3},
      {"Sun 07:45 Monday's window on Sunday", Weekday(6, 7, 45), 10, 1},
      {"Sat 10:15 only an inactive row", Weekday(5, 10, 15), 10, 1},
      {"Wed 13:00 the lower class's own window", Weekday(2, 13, 0), 10, 3},
  };
  for (const auto& c : cases) {
    clock::SetForTesting(c.now);
    db::ActiveClass got = db::FindActiveClassAndPeriodForStudent(Db(), 501);
    EXPECT_EQ(got.class_rk_id, c.cls) << c.what;
    EXPECT_EQ(got.period, c.period) << c.what;
    EXPECT_EQ(db::FindActiveClassForStudent(Db(), 501), c.cls) << c.what;
  }
}

TEST_F(ActiveClassTest, FallbacksWithoutAWindow) {
  clock::SetForTesting(Weekday(0, 9, 0));
  // No membership at all.
  EXPECT_EQ(db::FindActiveClassAndPeriodForStudent(Db(), 999).class_rk_id, 0);
  EXPECT_EQ(db::FindActiveClassAndPeriodForStudent(Db(), 999).period, 0);

  // Classes without active rows (one has an inactive row holding now): the first class, period 1.
  Member(40, 502);
  Member(30, 502);
  Insert({Row(40, 0, 2, "08:00", "10:00", false)});
  auto none = db::FindActiveClassAndPeriodForStudent(Db(), 502);
  EXPECT_EQ(none.class_rk_id, 30);
  EXPECT_EQ(none.period, 1);

  // Outside every window: the first class that has a timetable, not the first class.
  Member(5, 503);
  Member(60, 503);
  Insert({Row(60, 4, 3, "13:00", "15:00")});
  auto outside = db::FindActiveClassAndPeriodForStudent(Db(), 503);
  EXPECT_EQ(outside.class_rk_id, 60);
  EXPECT_EQ(outside.period, 1);

  // A database that cannot be reached reads as no membership.
  auto down = UnreachableDb();
  EXPECT_EQ(db::FindActiveClassAndPeriodForStudent(*down, 503).class_rk_id, 0);
}

TEST_F(ActiveClassTest, SessionPeriodForADate) {
  // Monday rows of class 7: active periods 4 and 2, an inactive period 1.
  Insert({Row(7, 0, 4, "14:00", "16:00"), Row(7, 0, 2, "09:00", "11:00"), Row(7, 0, 1, "07:00", "09:00", false),
          Row(7, 1, 0, "07:00", "09:00")});
  struct Case {
    const char* date;
    std::int64_t period, want;
  } cases[] = {
      {"2024-05-13", 3, 3},   // a positive period is kept
      {"2024-05-13", 0, 2},   // a Monday: the lowest active period
      {"2024-05-13", -4, 2},
      {"2024-05-14", 0, 1},   // a Tuesday whose only row has period 0
      {"2024-05-15", 0, 1},   // a Wednesday without rows
      {"13/05/2024", 0, 1},   // not a date
      {"2024-02-30", 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::ResolveSessionPeriodForDate(Db(), 7, c.date, c.period), c.want) << c.date << " " << c.period;

  // A positive period never needs the table; a failed read gives 1.
  auto down = UnreachableDb();
  EXPECT_EQ(db::ResolveSessionPeriodForDate(*down, 7, "2024-05-13", 3), 3);
  EXPECT_EQ(db::ResolveSessionPeriodForDate(*down, 7, "2024-05-13", 0), 1);
}

TEST_F(ActiveClassTest, ScheduleForPeriodByNumberThenByStartTime) {
  // Wednesday (2) of class 8: no period 2, three rows out of start order;
  // Thursday (3): one row; Friday (4): two rows with period 1, the lower id wins,
  // and an inactive row still counts.
  Insert({Row(8, 2, 7, "13:00", "15:00"), Row(8, 2, 5, "07:00", "09:00"), Row(8, 2, 6, "09:10", "11:10"),
          Row(8, 3, 3, "07:00", "09:00"), Row(8, 4, 1, "10:00", "12:00", false), Row(8, 4, 1, "07:00", "09:00")});
  struct Case {
    int day;
    std::int64_t period;
    const char* start;  // nullptr: not found
  } cases[] = {
      {2, 2, "09:10"},  // the second earliest by start time
      {2, 1, "07:00"},
      {2, 3, "13:00"},
      {2, 6, "09:10"},  // an exact period beats the ordinal
      {2, 4, nullptr},  // fewer rows than the period
      {2, 0, nullptr},
      {3, 2, nullptr},  // one row only
      {3, 3, "07:00"},
      {4, 1, "10:00"},  // lowest id among equal periods, active or not
      {5, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto row = handlers::resolveScheduleForPeriod(Db(), 8, c.day, c.period);
    if (!c.start) {
      EXPECT_FALSE(row.has_value()) << c.day << "/" << c.period;
      continue;
    }
    ASSERT_TRUE(row.has_value()) << c.day << "/" << c.period;
    EXPECT_EQ(row->start_time, c.start) << c.day << "/" << c.period;
    EXPECT_EQ(row->class_rk_id, 8);
    EXPECT_EQ(row->day_of_week, c.day);
  }
  // A storage failure is reported, not taken for "not found".
  auto down = UnreachableDb();
  EXPECT_THROW(handlers::resolveScheduleForPeriod(*down, 8, 2, 2), db::Error);
}

}  // namespace
}  // namespace tolvane
