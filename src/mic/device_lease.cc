/*
 * Guards the device layer with one state machine under one mutex. An acquisition takes an idle
 * lease, and the generation it returns is the key that later calls must present. The usual path is
 * acquire, commit, begin_teardown and end_teardown, which leaves the lease idle again; abandon and
 * fault leave that path early. A call with a stale generation or in the wrong state changes
 * nothing, and no call leads out of a faulted state.
 */
#include "mic/device_lease.h"

#include <algorithm>
#include <limits>

#include "platform/fatal.h"

namespace vr::mic {

namespace {
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
}

DeviceLease::DeviceLease(std::shared_ptr<const MonotonicClock> clock, uint64_t first_generation)
    : clock_(std::move(clock)) {
  inner_.lock()->next_generation = first_generation;
}

PoisonMutex<DeviceLease::Inner>::Guard DeviceLease::lock() {
  auto g = inner_.lock();
  if (g.poisoned()) fatal("device lease lock poisoned");
  return g;
}

LeaseAcquisition DeviceLease::acquire(bool recording, uint64_t owner_id, uint64_t wait_ms) {
  const MonoInstant start = clock_->now();
  // Saturating: a wait too large for the clock's range never expires.
  const auto max_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      MonoInstant::max() - start);
  // With wait_ms 0 the deadline equals the start, so a lease in use is refused at the first check;
  // an idle one is still granted, because the state is looked at before the deadline.
  const MonoInstant deadline =
      wait_ms >= static_cast<uint64_t>(max_wait.count())
          ? MonoInstant::max()
          : start + std::chrono::milliseconds(static_cast<int64_t>(wait_ms));
  auto g = lock();
  for (;;) {
    DeviceLeaseState& s = g->state;
    switch (s.kind) {
      case DeviceLeaseStateKind::Idle:
        // The last value is never handed out, so the counter stays there for good.
        if (g->next_generation == std::numeric_limits<uint64_t>::max()) return LeaseRefusal::kExhausted;
        s.kind = DeviceLeaseStateKind::Held;
        s.holder = LeaseHolder{g->next_generation, owner_id, recording};
        s.failure.clear();
        // The number is used up even if the construction is abandoned later. Starting at max - 1,
        // one acquisition gets max - 1 and the next is refused.
        ++g->next_generation;
        return s.holder.generation;
      case DeviceLeaseStateKind::Faulted:
      case DeviceLeaseStateKind::FaultedWithoutText:
        // Refuses at once: a latched fault never clears, so waiting could not help.
        return LeaseRefusal::kFaulted;
      case DeviceLeaseStateKind::Held:
      case DeviceLeaseStateKind::Committed:
      case DeviceLeaseStateKind::TearingDown: {
        const MonoInstant now = clock_->now();
        if (now >= deadline) return LeaseRefusal::kTaken;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        ++g->waiters;
        // The wait drops the lock and takes it back before it returns, then the loop reads the
        // state afresh, so a spurious wake-up or another waiter winning does no harm. The slice
        // makes the deadline get checked against clock_ even when that clock does not run at the
        // pace of wait_for.
        changed_.wait_for(g.native(), std::min<std::chrono::nanoseconds>(left, kWaitSlice));
        --g->waiters;
        break;
      }
    }
  }
}

bool DeviceLease::commit(uint64_t generation) {
  auto g = lock();
  DeviceLeaseState& s = g->state;
  // False tells the builder that it lost the lease, for example to a fault latched while it was
  // building.
  if (s.kind != DeviceLeaseStateKind::Held || s.holder.generation != generation) return false;
  s.kind = DeviceLeaseStateKind::Committed;
  return true;
}

std::optional<std::string> DeviceLease::abandon(uint64_t generation, std::optional<std::string> text) {
  std::optional<std::string> out;
  {
    auto g = lock();
    DeviceLeaseState& s = g->state;
    if (s.kind == DeviceLeaseStateKind::Faulted && s.holder.generation == generation) {
      // The first fault stands: its text is returned and the new one is dropped.
      return s.failure;
    }
    if (s.kind != DeviceLeaseStateKind::Held || s.holder.generation != generation) {
      return std::nullopt;
    }
    if (text) {
      s.kind = DeviceLeaseStateKind::Faulted;
      s.failure = *text;
      out = std::move(text);
    } else {
      s = DeviceLeaseState{};
    }
  }
  changed_.notify_all();
  return out;
}

bool DeviceLease::begin_teardown(uint64_t generation) {
  auto g = lock();
  DeviceLeaseState& s = g->state;
  if (s.kind != DeviceLeaseStateKind::Committed || s.holder.generation != generation) return false;
  s.kind = DeviceLeaseStateKind::TearingDown;
  return true;
}

void DeviceLease::end_teardown(uint64_t generation) {
  {
    auto g = lock();
    DeviceLeaseState& s = g->state;
    if (s.kind != DeviceLeaseStateKind::TearingDown || s.holder.generation != generation) return;
    s = DeviceLeaseState{};
  }
  changed_.notify_all();
}

std::optional<std::string> DeviceLease::fault(uint64_t generation, std::string text) {
  {
    auto g = lock();
    DeviceLeaseState& s = g->state;
    // After end_teardown the holder's generation is 0, so a late fault for generation 7 matches
    // nothing and cannot hit an idle lease.
    if (s.holder.generation != generation) return std::nullopt;
    if (s.kind == DeviceLeaseStateKind::Faulted) return s.failure;
    // A committed lease cannot be faulted directly; begin_teardown must come first.
    if (s.kind != DeviceLeaseStateKind::Held && s.kind != DeviceLeaseStateKind::TearingDown) {
      return std::nullopt;
    }
    s.kind = DeviceLeaseStateKind::Faulted;
    s.failure = text;
  }
  changed_.notify_all();
  return text;
}

bool DeviceLease::is_faulted() {
  auto g = lock();
  return g->state.kind == DeviceLeaseStateKind::Faulted;
}

DeviceLeaseState DeviceLease::state() {
  auto g = lock();
  return g->state;
}

int DeviceLease::waiters() { return lock()->waiters; }

void DeviceLease::force_fault_without_text_for_test() {
  {
    auto g = lock();
    g->state.kind = DeviceLeaseStateKind::FaultedWithoutText;
  }
  changed_.notify_all();
}

std::shared_ptr<DeviceLease> process_device_lease() {
  static const std::shared_ptr<DeviceLease> lease = std::make_shared<DeviceLease>(
      std::shared_ptr<const MonotonicClock>(std::make_shared<SystemMonotonicClock>()));
  return lease;
}

}  // namespace vr::mic
