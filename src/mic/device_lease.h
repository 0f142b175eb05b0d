#pragma once
// The process-wide microphone device lease: one construction at a time uses the device
// layer. Each acquisition gets the next generation (the capture's epoch); the first
// failure that leaves the device layer unusable is latched for the rest of the process.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace vr::mic {

enum class DeviceLeaseStateKind { Idle, Held, Committed, TearingDown, Faulted, FaultedWithoutText };

// Why an acquisition was refused (the byte values are the refusal codes).
enum class LeaseRefusal : uint8_t {
  kTaken = 0,      // still taken when the wait ran out
  kFaulted = 1,    // the lease latched a failure
  kExhausted = 2,  // the generation counter cannot advance
};

struct LeaseHolder {
  uint64_t generation = 0;
  uint64_t owner_id = 0;
  bool recording = false;
  bool operator==(const LeaseHolder&) const = default;
};

struct DeviceLeaseState {
  DeviceLeaseStateKind kind = DeviceLeaseStateKind::Idle;
  LeaseHolder holder;              // meaningful for Held, Committed, TearingDown, Faulted
  std::string failure;             // Faulted only
};

using LeaseAcquisition = std::variant<uint64_t, LeaseRefusal>;

class DeviceLease {
 public:
  // `first_generation` is 1 in the program; tests start near the end of the range.
  explicit DeviceLease(std::shared_ptr<const MonotonicClock> clock, uint64_t first_generation = 1);
  DeviceLease(const DeviceLease&) = delete;
  DeviceLease& operator=(const DeviceLease&) = delete;

  // Waits up to `wait_ms` (in slices of at most 50 ms) while the lease is in use.
  LeaseAcquisition acquire(bool recording, uint64_t owner_id, uint64_t wait_ms);
  bool commit(uint64_t generation);
  // Held by `generation` -> Idle (no text) or Faulted (text). Returns the text that
  // stands in the lease for that generation, if any.
  std::optional<std::string> abandon(uint64_t generation, std::optional<std::string> text);
  bool begin_teardown(uint64_t generation);
  void end_teardown(uint64_t generation);
  std::optional<std::string> fault(uint64_t generation, std::string text);
  bool is_faulted();

  DeviceLeaseState state();
  // How many acquisitions are waiting now (for tests).
  int waiters();

  // For tests: puts the lease into the text-less faulted state.
  void force_fault_without_text_for_test();

 private:
  struct Inner {
    DeviceLeaseState state;
    uint64_t next_generation = 1;
    int waiters = 0;
  };
  PoisonMutex<Inner>::Guard lock();

  std::shared_ptr<const MonotonicClock> clock_;
  PoisonMutex<Inner> inner_;
  std::condition_variable changed_;
};

// The lease of this process (made on first use, with the system's monotonic clock).
std::shared_ptr<DeviceLease> process_device_lease();

// Free-function spellings used by the lifecycle.
inline LeaseAcquisition acquire_device_lease(DeviceLease& l, bool recording, uint64_t owner_id,
                                             uint64_t wait_ms) {
  return l.acquire(recording, owner_id, wait_ms);
}
inline bool commit_device_lease(DeviceLease& l, uint64_t generation) { return l.commit(generation); }
inline std::optional<std::string> abandon_device_lease(DeviceLease& l, uint64_t generation,
                                                       std::optional<std::string> text) {
  return l.abandon(generation, std::move(text));
}
inline bool begin_teardown(DeviceLease& l, uint64_t generation) { return l.begin_teardown(generation); }
inline void end_teardown(DeviceLease& l, uint64_t generation) { l.end_teardown(generation); }
inline std::optional<std::string> fault_device_lease(DeviceLease& l, uint64_t generation,
                                                     std::string text) {
  return l.fault(generation, std::move(text));
}
inline bool is_faulted(DeviceLease& l) { return l.is_faulted(); }

}  // namespace vr::mic
