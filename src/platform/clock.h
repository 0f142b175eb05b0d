#pragma once
// Time sources. Monotonic instants drive deadlines and throttles; the wall clock only
// stamps records. Both are injected so that tests control time.
#include <chrono>
#include <atomic>
#include <cstdint>

namespace vr {

using MonoInstant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoInstant now() const = 0;
};

// The system's monotonic clock (CLOCK_MONOTONIC).
class SystemMonotonicClock final : public MonotonicClock {
 public:
  MonoInstant now() const override { return std::chrono::steady_clock::now(); }
};

const MonotonicClock& system_monotonic_clock();

// Unix time in milliseconds (CLOCK_REALTIME).
uint64_t wall_clock_unix_ms();

// The performance counter: CLOCK_MONOTONIC in 100-ns units.
int64_t perf_counter_100ns();

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public MonotonicClock {
 public:
  MonoInstant now() const override;
  void advance(std::chrono::nanoseconds d);
  void set(MonoInstant t);

 private:
  mutable std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace vr
