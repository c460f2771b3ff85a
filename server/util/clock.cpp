/*
 * Holds a process-wide frozen flag and a frozen instant in atomics, the instant as nanoseconds
 * since the epoch. Now() reads the system clock until a test freezes it.
 */
#include "util/clock.h"

#include <atomic>

namespace tolvane::clock {
namespace {
std::atomic<bool> g_frozen{false};
std::atomic<std::int64_t> g_frozen_ns{0};
}  // namespace

Time Now() {
  if (!g_frozen.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::nanoseconds(g_frozen_ns.load(std::memory_order_relaxed))));
}

void SetForTesting(Time t) {
  g_frozen_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                    std::memory_order_relaxed);
  // The flag is stored last, with release, pairing with the acquire load in Now(), so a reader
  // that sees it set also sees the instant.
  g_frozen.store(true, std::memory_order_release);
}

void AdvanceForTesting(std::chrono::nanoseconds d) {
  // An unfrozen clock is first frozen at the real time, then moved by d.
  if (!g_frozen.load(std::memory_order_acquire)) SetForTesting(std::chrono::system_clock::now());
  g_frozen_ns.fetch_add(d.count(), std::memory_order_relaxed);
}

void ResetForTesting() { g_frozen.store(false, std::memory_order_release); }

}  // namespace tolvane::clock
