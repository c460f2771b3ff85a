/*
 * Checks the time helpers under a zone set per test by InZone. RFC3339 writes local time with its
 * offset and a trimmed fraction, with a fixed text for the zero Time. The clock's test hooks
 * freeze, advance and reset the time that log lines are stamped with. PeriodicTask keeps to a
 * fixed beat and drops beats it missed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "app/periodic.h"
#include "support/scoped_env.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace tolvane {
namespace {

using namespace std::chrono;

using testsupport::InZone;

// duration_cast truncates to Time's resolution, so the one-nanosecond case holds only while Time
// keeps nanoseconds.
Time At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return Time(duration_cast<Time::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(TimeFormat, RFC3339WithLocalOffsetAndTrimmedFraction) {
  InZone tz("Asia/Ho_Chi_Minh");
  // 2024-05-06T01:30:00Z is 08:30 in Ho Chi Minh City (+07:00).
  const std::int64_t base = 1714959000;
  struct Case {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "2024-05-06T08:30:00+07:00"},
      {123000000, "2024-05-06T08:30:00.123+07:00"},
      {100000000, "2024-05-06T08:30:00.1+07:00"},
      {1, "2024-05-06T08:30:00.000000001+07:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::RFC3339(At(base, c.nanos)), c.want);
}

TEST(TimeFormat, UtcZoneWritesZAndZeroTimeHasItsOwnText) {
  InZone tz("UTC");
  EXPECT_EQ(timefmt::RFC3339(At(1714959000)), "2024-05-06T01:30:00Z");
  EXPECT_EQ(timefmt::RFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::TruncateToMillis(At(5, 123456789)), At(5, 123000000));
}

// SetForTesting freezes the clock and AdvanceForTesting moves the frozen value, 1000 s plus 90 s
// giving 1090 s. Reset returns to real time, checked only as later than the 2024 moment.
TEST(Clock, FrozenAdvancedAndReset) {
  clock::SetForTesting(At(1000));
  EXPECT_EQ(clock::Now(), At(1000));
  clock::AdvanceForTesting(seconds(90));
  EXPECT_EQ(clock::Now(), At(1090));
  clock::ResetForTesting();
  EXPECT_GT(clock::Now(), At(1714959000));
}

// The prefix is the clock's time as "YYYY/MM/DD HH:MM:SS" in the local zone, and each line ends
// with a newline. Clearing the sink and the clock afterwards keeps other tests unaffected.
TEST(Log, LinesCarryTheDateTimePrefix) {
  InZone tz("UTC");
  std::string got;
  log::SetSinkForTesting([&](const std::string& l) { got += l; });
  clock::SetForTesting(At(1714959000));
  log::Printf("Server starting on port %s...", "8080");
  clock::ResetForTesting();
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(got, "2024/05/06 01:30:00 Server starting on port 8080...\n");
}

TEST(PeriodicTask, FirstCallAfterOneIntervalCallsNeverOverlapAndMissedBeatsAreDropped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<steady_clock::time_point> calls;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const auto start = steady_clock::now();
  // Beats fall at 40, 80, 120 and 160 ms. The first call starts near 40 ms and sleeps 100 ms, so
  // the beats at 80 and 120 ms pass while it runs.
  app::PeriodicTask task("test task", milliseconds(40), [&] {
    // fetch_add returns the previous count, and a non-zero value means another call was still
    // running.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard l(mu);
      calls.push_back(steady_clock::now());
    }
    // The first call outlasts two beats; those beats must not be made up.
    if (calls.size() == 1) std::this_thread::sleep_for(milliseconds(100));
    running.fetch_sub(1);
    cv.notify_all();
  });
  task.Start();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, seconds(5), [&] { return calls.size() >= 2; }));
  }
  task.Stop();
  EXPECT_FALSE(overlapped);
  EXPECT_GE(calls[0] - start, milliseconds(40));
  // The call ended at about 140 ms; the next beat on the grid is 160 ms, not
  // an immediate catch-up call.
  EXPECT_GE(calls[1] - start, milliseconds(155));
}

}  // namespace
}  // namespace tolvane
