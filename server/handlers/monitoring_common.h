// Small pieces shared by the student-monitoring handlers (session logs,
// status, Wi-Fi and application policy).
#pragma once

#include <cstdint>
#include <string>

#include "util/clock.h"

namespace tolvane::handlers {

// The moment's local date, "YYYY-MM-DD".
std::string LocalDateText(Time moment);

// What the timetable rules use of a moment in the local zone: its timetable
// day (0 = Monday .. 6 = Sunday) and its minute of the day (seconds dropped).
struct LocalMinute {
  int day = 0;
  int minute = 0;
};
LocalMinute LocalMinuteOf(Time moment);

// True when the clock window "HH:MM"-"HH:MM" holds the minute, both ends
// included (clock texts read as db::parseTimeMinutes reads them).
bool WindowHolds(const std::string& start, const std::string& end, int minute);

}  // namespace tolvane::handlers
