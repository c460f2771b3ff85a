#include "handlers/schedule_rules.h"

#include "db/orm.h"

namespace tolvane::handlers {

std::optional<models::ClassSchedule> resolveScheduleForPeriod(db::Executor& db, std::int64_t classRkId, int day,
                                                               std::int64_t period) {
  try {
    auto exact = db::From<models::ClassSchedule>(db)
                     .Where("class_rk_id = ? AND day_of_week = ? AND period = ?", {classRkId, day, period})
                     .Order("id ASC")
                     .First();
    if (exact) return exact;
  } catch (const std::exception&) {
    // The ordinal rule below still decides, and reports a storage failure.
  }
  // Ties on start_time keep insertion order, so the answer does not depend
  // on how the server happens to return equal keys.
  auto rows = db::From<models::ClassSchedule>(db)
                  .Where("class_rk_id = ? AND day_of_week = ?", {classRkId, day})
                  .Order("start_time ASC, id ASC")
                  .Find();
  if (period > 0 && static_cast<std::uint64_t>(period) <= rows.size()) return rows[static_cast<size_t>(period - 1)];
  return std::nullopt;
}

std::optional<int> scheduleDayFromDate(std::string_view date) { return db::TimetableDayOfDate(date); }

int weekdayIndex(Time moment) { return db::scheduleDayIndex(moment); }

}  // namespace tolvane::handlers
