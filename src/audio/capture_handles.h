#pragma once
// The small shared objects through which a system-audio start hands its native
// resources to the capture's worker and cleanup:
//  - StartGate: the start's go / give-up signal to the worker before Ready;
//  - CaptureOutcomeState: the worker's end reason and the capture's degradation reason;
//  - WasapiHandle: the start's handle on its worker thread;
//  - CleanupOwner: deferred release actions for resources that were never published;
//  - PublicationGate: counts start publications in progress, closed by the claim.
// Every lock here is a PoisonMutex; a poisoned StartGate or CaptureOutcomeState is
// used all the same.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "messages/capture.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/threads.h"

namespace vr::audio {

using messages::LossReason;

// -----------------------------------------------------------------------------------
// StartGate: pending, then open or abandoned once; every change wakes all waiters.
class StartGate {
 public:
  enum State : uint8_t { kPending = 0, kOpen = 1, kAbandoned = 2 };

  // Opens a pending gate; false when it had already left pending.
  bool open();
  // Abandons a pending gate; false when it had already left pending.
  bool abandon();
  // Waits while pending; true only when the gate is open.
  bool wait();
  State state();

 private:
  bool leave_pending(State to);
  PoisonMutex<State> state_{kPending};
  std::condition_variable cv_;
};

void abandon_start_gate(StartGate& gate);

// -----------------------------------------------------------------------------------
// CaptureOutcomeState: two loss reasons, each written once (the first one stays).
struct CaptureOutcome {
  std::optional<LossReason> end_reason;
  std::optional<LossReason> degradation_reason;
  bool operator==(const CaptureOutcome&) const = default;
};

class CaptureOutcomeState {
 public:
  void set_end_reason_once(LossReason reason);
  void set_degradation_reason_once(LossReason reason);
  CaptureOutcome read();

 private:
  PoisonMutex<CaptureOutcome> outcome_;
};

// -----------------------------------------------------------------------------------
// WasapiHandle: the worker's stop flag, start gate, outcome state and thread.
struct WorkerExit {};

struct WasapiHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StartGate> gate;
  std::shared_ptr<CaptureOutcomeState> outcome;
  std::optional<JoinHandle<WorkerExit>> thread;  // taken once, by the join
};

// -----------------------------------------------------------------------------------
// CleanupOwner: an open list of deferred actions until the cleanup closes it; from
// then on a party that hands something over releases it itself at once.
using DeferredAction = std::function<void()>;

class CleanupOwner {
 public:
  // Queues `action` while the owner is open and its lock is sound; otherwise runs it
  // now. Every handed-over action runs exactly once (or is released unrun with the
  // owner, see below).
  void hand_over(DeferredAction action);
  // Closes the owner and runs the queued actions in order, outside the lock. Nothing
  // is taken from a poisoned list.
  void run_deferred_cleanup();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Tests: poisons the list's lock.
  void poison_for_test() { actions_.poison(); }

 private:
  PoisonMutex<std::vector<DeferredAction>> actions_;
  std::atomic<bool> closed_{false};
};

void run_deferred_cleanup(CleanupOwner& owner);

// -----------------------------------------------------------------------------------
// PublicationGate: start publications in progress; the claim closes it.
class PublicationGate {
 public:
  // False when the gate is closed or its lock is poisoned.
  bool enter_publication();
  // One fewer (never below zero); wakes all waiters. Nothing on a poisoned lock.
  void leave_publication();
  // Sets the closed flag and wakes all waiters.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Waits until no publication is in progress; false on a poisoned lock.
  bool wait_publications_done();
  // As above, false too when `deadline` passes first.
  bool wait_publications_done_until(MonoInstant deadline);
  uint64_t in_progress();
  void poison_for_test() { count_.poison(); }

 private:
  PoisonMutex<uint64_t> count_{0};
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
};

}  // namespace vr::audio
