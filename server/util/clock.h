// Every "now" of the server goes through this module, so that time rules
// (timetable windows, exam windows, token expiry) can be tested at exact
// instants: tests freeze the clock at an instant and move it by hand.
#pragma once

#include <chrono>

namespace tolvane {

using Time = std::chrono::system_clock::time_point;

namespace clock {

// The current instant: the system clock, or the frozen test instant.
Time Now();

// Freezes Now() at t until ResetForTesting().
void SetForTesting(Time t);
// Moves a frozen clock forward (or back for a negative d).
void AdvanceForTesting(std::chrono::nanoseconds d);
// Returns Now() to the system clock.
void ResetForTesting();

}  // namespace clock
}  // namespace tolvane
