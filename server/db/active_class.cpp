/*
 * Finds the class and period a student is in from their class memberships and active timetable
 * rows, and turns clock texts, dates and moments into timetable minutes and Monday-first day
 * numbers. FindActiveClassAndPeriodForStudent reads memberships through studentClassIDs and then
 * the schedule rows, and matches them against the local weekday and minute of clock::Now().
 * ResolveSessionPeriodForDate gets the weekday from a date text through TimetableDayOfDate, which
 * uses no time zone.
 */
#include "db/active_class.h"

#include <charconv>
#include <ctime>

#include "db/orm.h"
#include "models/models.h"

namespace tolvane::db {
namespace {

// A base-10 integer with an optional sign and nothing else; 0 otherwise.
int ReadPart(std::string_view s) {
  // from_chars does not accept a leading "+", so it is dropped here. Empty text, trailing
  // characters or a value that overflows int all give 0: "07" is 7 and "7a" is 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Days since 1970-01-01 of a civil date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the previous year, so the leap day comes last. Traced
  // for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

int parseTimeMinutes(std::string_view clock) {
  size_t colon = clock.find(':');
  // A second colon makes the whole text minute 0: "08:30:00" is 0, while "08:30" is 8 * 60 + 30 =
  // 510.
  if (colon == std::string_view::npos || clock.find(':', colon + 1) != std::string_view::npos) return 0;
  return ReadPart(clock.substr(0, colon)) * 60 + ReadPart(clock.substr(colon + 1));
}

int scheduleDayIndex(Time moment) {
  std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_wday + 6) % 7;
}

std::optional<int> TimetableDayOfDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  std::string_view ys = date.substr(0, 4), ms = date.substr(5, 2), ds = date.substr(8, 2);
  if (!AllDigits(ys) || !AllDigits(ms) || !AllDigits(ds)) return std::nullopt;
  int y = ReadPart(ys), m = ReadPart(ms), d = ReadPart(ds);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  // Before 1970, days is negative and so is its remainder; adding 7 keeps the result in 0..6. For
  // 1970-01-05, days is 4 and (4 + 7 + 3) % 7 = 0, a Monday.
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  // 1970-01-01 was a Thursday: timetable day 3.
  return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

std::vector<std::int64_t> studentClassIDs(Executor& db, std::int64_t studentRkId) {
  std::vector<std::int64_t> ids;
  for (const Row& r :
       db.Query("SELECT class_rk_id FROM class_students WHERE student_rk_id = ? ORDER BY class_rk_id ASC",
                {studentRkId}))
    ids.push_back(r.Int(0));
  return ids;
}

ActiveClass FindActiveClassAndPeriodForStudent(Executor& db, std::int64_t studentRkId) {
  std::vector<std::int64_t> classes;
  try {
    classes = studentClassIDs(db, studentRkId);
  } catch (const std::exception&) {
  }
  if (classes.empty()) return {0, 0};

  std::vector<models::ClassSchedule> rows;
  try {
    rows = From<models::ClassSchedule>(db)
               .Where("class_rk_id IN ? AND is_active = ?", {classes, true})
               .Order("id ASC")
               .Find();
  } catch (const std::exception&) {
  }
  // A student whose classes have no active timetable row, or whose schedule query failed, gets the
  // lowest class rkId with period 1.
  if (rows.empty()) return {classes.front(), 1};

  // Only the weekday, hour and minute of now count: seconds are dropped.
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  const int day = (tm.tm_wday + 6) % 7;
  const int minute = tm.tm_hour * 60 + tm.tm_min;
  for (const auto& row : rows) {
    if (row.day_of_week != day) continue;
    // Both ends are inclusive, so at 09:45 the rows 08:50-09:45 and 09:45-10:40 both match, and
    // the one with the lower id wins.
    if (parseTimeMinutes(row.start_time) <= minute && minute <= parseTimeMinutes(row.end_time))
      return {row.class_rk_id, row.period > 0 ? row.period : 1};
  }
  // Outside every window: the first class that has a timetable at all.
  for (std::int64_t cls : classes)
    for (const auto& row : rows)
      if (row.class_rk_id == cls) return {cls, 1};
  return {classes.front(), 1};
}

std::int64_t FindActiveClassForStudent(Executor& db, std::int64_t studentRkId) {
  return FindActiveClassAndPeriodForStudent(db, studentRkId).class_rk_id;
}

std::int64_t ResolveSessionPeriodForDate(Executor& db, std::int64_t classRkId, const std::string& date,
                                         std::int64_t period) {
  if (period > 0) return period;
  std::optional<int> day = TimetableDayOfDate(date);
  if (!day) return 1;
  try {
    auto first = From<models::ClassSchedule>(db)
                     .Where("class_rk_id = ? AND day_of_week = ? AND is_active = ?", {classRkId, *day, true})
                     .Order("period ASC, start_time ASC")
                     .First();
    // Rows are ordered by period and then start time, so the weekday's lowest period is used; a
    // stored period of 0 or less still gives 1.
    if (first) return first->period > 0 ? first->period : 1;
  } catch (const std::exception&) {
  }
  return 1;
}

}  // namespace tolvane::db
