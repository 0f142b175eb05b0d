/*
 * Implements the locks and signals between a capture's start, worker and cleanup. State changes
 * happen under a lock, while wake-ups and deferred actions run after its release. In the cleanup
 * owner and the publication gate, a closed flag works together with the lock, so that late
 * arrivals are turned away without losing any that came before.
 */
#include "audio/capture_handles.h"

#include <utility>

namespace vr::audio {

// ----- StartGate --------------------------------------------------------------------

bool StartGate::leave_pending(State to) {
  bool changed = false;
  {
    auto g = state_.lock();
    // Only the first call gets through: open() followed by abandon() returns true, then false, and
    // the gate stays open.
    if (*g == kPending) {
      *g = to;
      changed = true;
    }
  }
  if (changed) cv_.notify_all();
  return changed;
}

bool StartGate::open() { return leave_pending(kOpen); }
bool StartGate::abandon() { return leave_pending(kAbandoned); }

bool StartGate::wait() {
  auto g = state_.lock();
  cv_.wait(g.native(), [&] { return *g != kPending; });
  return *g == kOpen;
}

StartGate::State StartGate::state() { return *state_.lock(); }

void abandon_start_gate(StartGate& gate) { gate.abandon(); }

// ----- CaptureOutcomeState ----------------------------------------------------------

void CaptureOutcomeState::set_end_reason_once(LossReason reason) {
  auto g = outcome_.lock();
  if (!g->end_reason) g->end_reason = reason;
}

void CaptureOutcomeState::set_degradation_reason_once(LossReason reason) {
  auto g = outcome_.lock();
  if (!g->degradation_reason) g->degradation_reason = reason;
}

CaptureOutcome CaptureOutcomeState::read() { return *outcome_.lock(); }

// ----- CleanupOwner -----------------------------------------------------------------

void CleanupOwner::hand_over(DeferredAction action) {
  {
    auto g = actions_.lock();
    // The closed flag is checked under the lock, which pairs with run_deferred_cleanup setting it
    // before taking that lock.
    if (!g.poisoned() && !closed()) {
      g->push_back(std::move(action));
      return;
    }
  }
  // Reached with the lock released, so the action may take its time or call back into the owner.
  if (action) action();
}

void CleanupOwner::run_deferred_cleanup() {
  // Closing comes before the lock: a hand_over that saw the owner open has queued its action by
  // the time of the swap, and one that gets the lock later sees it closed and runs the action
  // itself. Otherwise an action could land in the list after the swap and not be run.
  closed_.store(true, std::memory_order_release);
  std::vector<DeferredAction> taken;
  {
    auto g = actions_.lock();
    if (!g.poisoned()) taken.swap(*g);
  }
  for (auto& action : taken) {
    if (action) action();
    action = nullptr;  // released right after it ran
  }
}

void run_deferred_cleanup(CleanupOwner& owner) { owner.run_deferred_cleanup(); }

// ----- PublicationGate --------------------------------------------------------------

bool PublicationGate::enter_publication() {
  if (closed()) return false;
  auto g = count_.lock();
  // Checked again because close() sets the flag under this lock. An entry that gets through is
  // counted before the close, and afterwards the count can no longer rise.
  if (g.poisoned() || closed()) return false;
  if (*g != UINT64_MAX) ++*g;
  return true;
}

void PublicationGate::leave_publication() {
  {
    auto g = count_.lock();
    if (g.poisoned()) return;
    // An unmatched leave stays at 0; wrapping round to 2^64 - 1 would keep the waiters blocked.
    if (*g != 0) --*g;
  }
  cv_.notify_all();
}

void PublicationGate::close() {
  {
    // Under the lock, so that a waiter between its check and its wait sees it.
    auto g = count_.lock();
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool PublicationGate::wait_publications_done() {
  auto g = count_.lock();
  if (g.poisoned()) return false;
  cv_.wait(g.native(), [&] { return *g == 0; });
  return true;
}

bool PublicationGate::wait_publications_done_until(MonoInstant deadline) {
  auto g = count_.lock();
  if (g.poisoned()) return false;
  // Yields the condition's final value, so a count that is 0 when the deadline passes still gives
  // true.
  return cv_.wait_until(g.native(), deadline, [&] { return *g == 0; });
}

uint64_t PublicationGate::in_progress() { return *count_.lock(); }

}  // namespace vr::audio
