/*
 * Reads the kernel clocks directly and keeps the manual clock's time as one atomic nanosecond
 * count, so threads can read it without a lock.
 */
#include "platform/clock.h"

#include <time.h>

namespace vr {

const MonotonicClock& system_monotonic_clock() {
  static const SystemMonotonicClock clock;
  return clock;
}

uint64_t wall_clock_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A system date before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

int64_t perf_counter_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The division drops the remainder: 2 s and 150 ns give 20,000,001.
  return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

MonoInstant ManualClock::now() const {
  return MonoInstant(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

void ManualClock::set(MonoInstant t) {
  ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
            std::memory_order_release);
}

}  // namespace vr
