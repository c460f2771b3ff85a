// The timetable day of dates and moments, and the clock-time reader the
// schedule handlers share with the db package.
#include <gtest/gtest.h>

#include <chrono>

#include "handlers/schedule_rules.h"
#include "support/scoped_env.h"

namespace tolvane {
namespace {

using namespace std::chrono;
using handlers::parseTimeMinutes;
using handlers::scheduleDayFromDate;
using handlers::weekdayIndex;

TEST(ScheduleRules, DateToTimetableDayMondayFirst) {
  struct Case {
    const char* date;
    int day;
  } cases[] = {
      {"2024-05-06", 0},  // a Monday
      {"2024-05-11", 5},
      {"2024-05-12", 6},  // a Sunday is 6, not 0
      {"2000-02-29", 1},  // leap day of a century leap year
      {"0001-01-01", 0},  // proleptic Gregorian
      {"1969-12-31", 2},  // before the epoch
  };
  for (const auto& c : cases) {
    auto day = scheduleDayFromDate(c.date);
    ASSERT_TRUE(day.has_value()) << c.date;
    EXPECT_EQ(*day, c.day) << c.date;
  }
}

TEST(ScheduleRules, TextsThatAreNotDatesFail) {
  for (const char* text : {"", "not-a-date", "2024-5-6", "2024/05/06", "2024-13-01", "2024-02-30", "1900-02-29",
                           "2024-05-06T08:00", " 2024-05-06", "+024-05-06"})
    EXPECT_FALSE(scheduleDayFromDate(text).has_value()) << '"' << text << '"';
}

TEST(ScheduleRules, WeekdayIndexUsesTheServersZone) {
  // 2024-05-05T17:30:00Z: Sunday evening in UTC, Monday 00:30 in Ho Chi Minh City.
  const Time moment = sys_days{year{2024} / 5 / 5} + hours{17} + minutes{30};
  {
    testsupport::InZone tz("Asia/Ho_Chi_Minh");
    EXPECT_EQ(weekdayIndex(moment), 0);
  }
  {
    testsupport::InZone tz("UTC");
    EXPECT_EQ(weekdayIndex(moment), 6);
    EXPECT_EQ(weekdayIndex(moment + hours{6} + minutes{29}), 6);  // 23:59 Sunday
    EXPECT_EQ(weekdayIndex(moment + hours{6} + minutes{30}), 0);  // midnight
  }
}

TEST(ScheduleRules, ClockTextsReadAsMinutesAfterMidnight) {
  struct Case {
    const char* text;
    int minutes;
  } cases[] = {
      {"08:05", 485}, {"8:5", 485},  {"00:00", 0},     {"23:59", 1439}, {"24:00", 1440},
      {"08:00:00", 0},  // three parts
      {"0830", 0},      // one part
      {"", 0},          {"x:10", 10},  // an unreadable part counts as 0
      {"08 :05", 5},    {"+08:05", 485}, {"-1:30", -30},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTimeMinutes(c.text), c.minutes) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tolvane
