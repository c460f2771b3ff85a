// Timetable look-ups that the attendance and status handlers share: which
// row is period N of a class on a day, and which timetable day a date or a
// moment falls on. Days run 0 = Monday to 6 = Sunday; clock texts are read
// by db::parseTimeMinutes (the one rule of the server, not a copy).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/active_class.h"
#include "db/db.h"
#include "models/classes.h"
#include "util/clock.h"

namespace tolvane::handlers {

using db::parseTimeMinutes;

// Period `period` of the class on timetable day `day`:
//  1. the row with exactly that period (the lowest id when several have it);
//  2. otherwise the period-th row of that day by start time (text order,
//     period 1 being the earliest), when period > 0 and the day has that many.
// The active flag plays no part. nullopt when no row fits. Throws db::Error
// when the day's rows cannot be read; a failed exact look-up only falls
// through to the second rule.
std::optional<models::ClassSchedule> resolveScheduleForPeriod(db::Executor& db, std::int64_t classRkId, int day,
                                                               std::int64_t period);

// The timetable day of a "YYYY-MM-DD" date (proleptic Gregorian, no zone);
// nullopt when the text is not a valid date (callers answer "Invalid date").
std::optional<int> scheduleDayFromDate(std::string_view date);

// The timetable day of a moment in the server's local zone.
int weekdayIndex(Time moment);

}  // namespace tolvane::handlers
