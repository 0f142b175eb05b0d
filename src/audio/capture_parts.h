#pragma once
// The small shared objects that hang off one admitted system-audio capture:
//  - PublicationGate: counts the start's publications of native resources in
//    progress; closed when the capture is claimed for its cleanup;
//  - CleanupOwner: work handed over to the capture's cleanup (aborting a pipeline,
//    stopping a worker), run once by the cleanup, or at once after it ran;
//  - StartGate, CaptureOutcomeState, WasapiHandle: the start's handle on its
//    capture worker thread;
//  - PcmBridge: the hand-off from the capture worker to the encoder;
//  - TerminalSlot: where the capture's committed TerminalRecord is published.
// Every lock here is a PoisonMutex; a poisoned one is used as each operation says.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio/unique_function.h"
#include "encoder/pipeline.h"
#include "messages/capture.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/threads.h"

namespace vr::audio {

// Waits on `cv` until `pred` holds or `deadline` passes on `clock` (the time left is
// measured on that clock and waited for in real time). Returns pred().
template <class Pred>
bool wait_until_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoInstant deadline,
                   const MonotonicClock& clock, Pred pred) {
  while (!pred()) {
    const MonoInstant now = clock.now();
    if (now >= deadline) return pred();
    cv.wait_for(lock, deadline - now);
  }
  return true;
}

// ---------------------------------------------------------------------------------
// PublicationGate

class PublicationGate {
 public:
  PoisonMutex<uint64_t> count;  // publications in progress
  std::condition_variable changed;
  std::atomic<bool> closed{false};
};

// Refused when the gate is closed or its lock poisoned; otherwise counts one more.
bool enter_publication(PublicationGate& gate);
// Counts one less (never below 0) and wakes the waiters; nothing on a poisoned lock.
void leave_publication(PublicationGate& gate);
// Sets the closed flag and wakes the waiters: no later publication can enter.
void close_publication_gate(PublicationGate& gate);
// Waits until no publication is in progress; false on a poisoned lock.
bool wait_publications_done(PublicationGate& gate);
// As above, false also when `deadline` passes first.
bool wait_publications_done_until(PublicationGate& gate, MonoInstant deadline, const MonotonicClock& clock);

// ---------------------------------------------------------------------------------
// CleanupOwner

using DeferredAction = UniqueFunction<void()>;

class CleanupOwner {
 public:
  PoisonMutex<std::vector<DeferredAction>> actions;
  std::atomic<bool> closed{false};
};

// Hands `action` to the capture's cleanup: appended while the owner is open, run at
// once (on the caller's thread) when it is closed or its lock is poisoned. Either
// way it runs exactly once, unless the owner is released with it unrun.
void hand_over_to_cleanup(CleanupOwner& owner, DeferredAction action);
// Closes the owner, then runs every queued action in order, outside the lock.
void run_deferred_cleanup(CleanupOwner& owner);

// ---------------------------------------------------------------------------------
// The capture worker's handle

enum class StartGateState : uint8_t { kPending = 0, kOpen = 1, kAbandoned = 2 };

class StartGate {
 public:
  PoisonMutex<StartGateState> state{StartGateState::kPending};
  std::condition_variable changed;
};

// Leaves pending once: the first of opening and abandoning wins; a later call does
// nothing. Both wake every waiter. Used even after the lock was poisoned.
void open_start_gate(StartGate& gate);
void abandon_start_gate(StartGate& gate);

// Both reasons are set at most once, by a writer that finds them absent.
struct CaptureOutcome {
  std::optional<messages::LossReason> end_reason;
  std::optional<messages::LossReason> degradation_reason;
};
using CaptureOutcomeState = PoisonMutex<CaptureOutcome>;

// The worker thread's body returns nothing; its join tells only whether it ended by a
// fatal error.
using WorkerThread = JoinHandle<std::monostate>;

struct WasapiHandle {
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StartGate> start_gate = std::make_shared<StartGate>();
  std::shared_ptr<CaptureOutcomeState> outcome = std::make_shared<CaptureOutcomeState>();
  std::optional<WorkerThread> thread;
};

// ---------------------------------------------------------------------------------
// PcmBridge

struct PcmBridgeGate {
  uint64_t in_flight = 0;  // admissions in progress
  bool sealed = false;
};

class PcmBridge {
 public:
  PoisonMutex<PcmBridgeGate> gate;
  std::condition_variable changed;  // the count dropped or the bridge was sealed
  PoisonMutex<std::optional<encoder::EncoderSender>> sender;
  PoisonMutex<bool> abort_claimed;  // false at creation
  // The end of the track that only the worker's stop could give: the audio read after
  // the seal and the converter's held-back tail. The worker leaves it here when it
  // stops cleanly; the cleanup writes it before finishing the encoder.
  PoisonMutex<std::vector<float>> tail;
};

// A bridge holding `sender`: nothing in flight, not sealed.
std::shared_ptr<PcmBridge> new_pcm_bridge(encoder::EncoderSender sender);

// ---------------------------------------------------------------------------------
// TerminalSlot

class TerminalSlot {
 public:
  PoisonMutex<std::optional<messages::TerminalRecord>> record;
  std::condition_variable filled;
};

// Stores `record` when the slot is empty (a later record is dropped) and wakes every
// waiter. A poisoned slot drops it.
void publish_terminal(TerminalSlot& slot, messages::TerminalRecord record);
// A copy of the stored record, waiting for one until `deadline`; nothing when none
// came in time or the slot is poisoned.
std::optional<messages::TerminalRecord> wait_for_terminal(TerminalSlot& slot, MonoInstant deadline,
                                                          const MonotonicClock& clock);

}  // namespace vr::audio
