/*
 * Converts a moment into the local calendar pieces the monitoring rules need: a date text, a
 * Monday-based day with a minute of the day, and an inclusive clock-window test.
 */
#include "handlers/monitoring_common.h"

#include <cstdio>
#include <ctime>

#include "db/active_class.h"

namespace tolvane::handlers {
namespace {

std::tm LocalTm(Time moment) {
  std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string LocalDateText(Time moment) {
  std::tm tm = LocalTm(moment);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

LocalMinute LocalMinuteOf(Time moment) {
  std::tm tm = LocalTm(moment);
  // tm_wday counts from Sunday = 0, so (wday + 6) % 7 maps Sunday to 6 and Monday to 0; 09:05
  // gives minute 545.
  return {(tm.tm_wday + 6) % 7, tm.tm_hour * 60 + tm.tm_min};
}

bool WindowHolds(const std::string& start, const std::string& end, int minute) {
  return db::parseTimeMinutes(start) <= minute && minute <= db::parseTimeMinutes(end);
}

}  // namespace tolvane::handlers
