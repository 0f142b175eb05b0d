#pragma once
// Deadlines of the microphone lifecycle: every blocking native step (building a
// stream, attaching the encoder, joining a disposal, finalizing) is watched by an
// entry in the LifecycleWatchdog's list. The thread "mic-watchdog" beats and sweeps
// the list; a due entry faults the device lease, sets the registry's restart flag or
// runs a callback. Tests drive it by hand with run_cycle() and an injected clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mic/device_lease.h"
#include "mic/owner_registry.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace vr::mic {

struct LifecyclePolicy {
  uint64_t attach_wait_ms = 250;
  uint64_t lease_wait_ms = 2'000;
  uint64_t join_wait_ms = 2'000;
  uint64_t phase_deadline_ms = 30'000;
  uint64_t disposal_deadline_ms = 5'000;
  uint64_t finalizer_deadline_ms = 30'000;
  uint64_t watchdog_interval_ms = 1'000;
  uint64_t watchdog_stale_limit_ms = 5'000;
  uint64_t heartbeat_wait_ms = 250;
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Whole milliseconds since the clock was made.
class ElapsedClock {
 public:
  explicit ElapsedClock(std::shared_ptr<const MonotonicClock> clock)
      : clock_(std::move(clock)), origin_(clock_->now()) {}
  uint64_t read_elapsed_ms() const;
  MonoInstant now() const { return clock_->now(); }

 private:
  std::shared_ptr<const MonotonicClock> clock_;
  MonoInstant origin_;
};

enum class WatchPhase : uint8_t { kBuild = 0, kJoin = 1, kFinalizer = 2, kAttach = 3 };
const char* watch_phase_name(WatchPhase phase);
// "{phase} watchdog fired"
std::string phase_timeout_text(WatchPhase phase);

// How a construction or a disposal ended: written once, with the generation of its
// writer; the first outcome stays.
class DisposalOutcome {
 public:
  struct Value {
    uint64_t generation = 0;
    std::optional<std::string> text;
  };
  // Returns what was offered, or a copy of what was there already.
  Value publish(uint64_t generation, std::optional<std::string> text);
  std::optional<Value> read() const;
  // Waits up to `ms` (real time) for the outcome; true once it is written.
  bool wait_for(uint64_t ms);

 private:
  mutable PoisonMutex<std::optional<Value>> value_;
  std::condition_variable cv_;
};

class LifecycleWatchdog {
 public:
  LifecycleWatchdog(std::shared_ptr<DeviceLease> lease, std::shared_ptr<OwnerRegistry> registry,
                    std::shared_ptr<const ElapsedClock> clock, LifecyclePolicy policy);
  ~LifecycleWatchdog();

  void arm_phase_deadline(uint64_t generation, WatchPhase phase, std::shared_ptr<DisposalOutcome> target,
                          uint64_t deadline);
  // Returns the entry id and its deadline.
  std::pair<uint64_t, uint64_t> arm_finalizer_deadline();
  uint64_t arm_callback_deadline(uint64_t generation, uint64_t deadline, std::function<void()> job);
  void disarm_deadline(uint64_t generation);
  // Removes one entry by id; true when it was still pending.
  bool remove_entry(uint64_t id);

  // Runs every due entry (collected under the lock, run after it).
  void sweep();
  // One cycle of "mic-watchdog": beat, then sweep.
  void run_cycle();
  // The body of "mic-watchdog": cycles until shut_down().
  void run();
  // Clears the running flag, wakes the thread and joins it.
  void shut_down();
  void set_thread(std::thread t);

  // Notifies the thread (the health check's nudge).
  void nudge();
  bool running();
  uint64_t heartbeat_count() const { return heartbeat_count_.load(std::memory_order_acquire); }
  uint64_t last_heartbeat() const { return last_heartbeat_.load(std::memory_order_acquire); }
  size_t pending_entries();
  const LifecyclePolicy& policy() const { return policy_; }
  const ElapsedClock& clock() const { return *clock_; }

 private:
  enum class ActionKind : uint8_t { kPhaseTimeout = 0, kFinalizerOverrun = 1, kCallback = 2 };
  struct WatchEntry {
    ActionKind kind;
    std::shared_ptr<DisposalOutcome> target;
    std::function<void()> job;
    uint64_t id = 0;
    uint64_t generation = 0;
    uint64_t deadline = 0;
    WatchPhase phase = WatchPhase::kBuild;
  };
  struct List {
    std::vector<WatchEntry> entries;
    bool running = true;
  };
  PoisonMutex<List>::Guard lock();
  void append(WatchEntry e, bool notify);
  void run_entry(WatchEntry& e);

  std::shared_ptr<DeviceLease> lease_;
  std::shared_ptr<OwnerRegistry> registry_;
  std::shared_ptr<const ElapsedClock> clock_;
  PoisonMutex<List> list_;
  const LifecyclePolicy policy_;
  std::atomic<uint64_t> heartbeat_count_{0};
  std::atomic<uint64_t> last_heartbeat_;
  std::atomic<uint64_t> next_entry_id_{1};
  std::mutex thread_mu_;
  std::thread thread_;
  std::condition_variable wake_;
};

}  // namespace vr::mic
