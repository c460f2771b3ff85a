// Time texts of the server: RFC 3339 in the local zone for JSON answers.
#pragma once

#include <string>

#include "util/clock.h"

namespace tolvane::timefmt {

// The zero time (Time{}) stands for "no time set": it is written to the
// database as 0000-00-00 00:00:00 and to JSON as "0001-01-01T00:00:00Z".
inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 with the local zone offset ("Z" when the offset is zero) and up to
// nine fractional digits, trailing zeros dropped:
// 2024-05-06T08:30:00.123+07:00.
std::string RFC3339(Time t);

// Cuts t down to whole milliseconds (the precision of DATETIME(3)).
Time TruncateToMillis(Time t);

}  // namespace tolvane::timefmt
