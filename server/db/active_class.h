// Which class and period a student is in right now, which period applies to
// a class on a date, and the timetable's day and clock-time rules.
//
// Timetable days run 0 = Monday to 6 = Sunday. Periods count from 1; where a
// resolved period would be 0 or negative, 1 is used. A clock time "HH:MM" is
// hours * 60 + minutes; a text that does not split into exactly two parts at
// ":" is minute 0, and a part that is not a base-10 integer counts as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "util/clock.h"

namespace tolvane::db {

struct ActiveClass {
  std::int64_t class_rk_id = 0;
  std::int64_t period = 0;
};

// The class rkIds of the student's memberships, in ascending order.
std::vector<std::int64_t> studentClassIDs(Executor& db, std::int64_t studentRkId);

// The class and period in session for the student at clock::Now():
//  - no membership: (0, 0);
//  - the first active timetable row (ascending id) whose day is today and
//    whose window holds the current minute, both ends inclusive: its class
//    and period;
//  - otherwise the first class (ascending rkId) with any active row, or the
//    first class at all, with period 1.
// Storage failures read as empty results.
ActiveClass FindActiveClassAndPeriodForStudent(Executor& db, std::int64_t studentRkId);
std::int64_t FindActiveClassForStudent(Executor& db, std::int64_t studentRkId);

// period when it is positive; otherwise the lowest period among the class's
// active rows on the date's weekday; 1 when there is none or the date does
// not read as YYYY-MM-DD.
std::int64_t ResolveSessionPeriodForDate(Executor& db, std::int64_t classRkId, const std::string& date,
                                         std::int64_t period);

// Minutes after midnight of a clock text, by the rule above.
int parseTimeMinutes(std::string_view clock);

// The timetable day of a moment in the server's local zone.
int scheduleDayIndex(Time moment);

// The timetable day of a YYYY-MM-DD date (proleptic Gregorian, no zone), or
// nullopt when the text is not a valid date.
std::optional<int> TimetableDayOfDate(std::string_view date);

}  // namespace tolvane::db
