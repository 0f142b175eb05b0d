#pragma once
// The handle on one capture's cleanup thread ("f1-audio-cleanup"): its phase, the
// channel on which it delivers its one TerminalRecord, its join handle, and the job
// itself when no thread could be started for it. The claimer owns the handle; a
// commit may move it into the bounded quarantine.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/unique_function.h"
#include "messages/capture.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/threads.h"

namespace vr::audio {

inline constexpr char kCleanupThreadName[] = "f1-audio-cleanup";

// Allowed steps: Pending -> BridgeClosed -> Finalizing -> (Probing ->) Finished.
enum class CleanupPhase : uint8_t { kPending, kBridgeClosed, kFinalizing, kProbing, kFinished };
using CleanupPhaseCell = PoisonMutex<CleanupPhase>;

// The cleanup job: given its share of the phase cell, it closes the capture and
// returns the capture's record.
using CleanupJob = UniqueFunction<messages::TerminalRecord(const std::shared_ptr<CleanupPhaseCell>&)>;
using CleanupThread = JoinHandle<bool>;

struct CleanupHandle {
  std::shared_ptr<CleanupPhaseCell> phase = std::make_shared<CleanupPhaseCell>(CleanupPhase::kPending);
  std::unique_ptr<PoisonMutex<std::optional<Receiver<messages::TerminalRecord>>>> receiver =
      std::make_unique<PoisonMutex<std::optional<Receiver<messages::TerminalRecord>>>>();
  std::unique_ptr<PoisonMutex<std::optional<CleanupThread>>> thread =
      std::make_unique<PoisonMutex<std::optional<CleanupThread>>>();
  std::unique_ptr<PoisonMutex<std::optional<CleanupJob>>> unspawned_job =
      std::make_unique<PoisonMutex<std::optional<CleanupJob>>>();
};

// Starts "f1-audio-cleanup" running `job`: the thread sends the job's record on the
// handle's channel, then completes the phase to Finished. When the thread cannot be
// started, the job stays unrun in the handle (the start error is dropped).
CleanupHandle start_cleanup_thread(CleanupJob job, ThreadSpawner& spawner);

// Applies one allowed step; false (and no change) otherwise or on a poisoned lock.
bool advance_cleanup_phase(CleanupPhaseCell& cell, CleanupPhase target);
// Steps forward to Finished, skipping Probing; stops on a poisoned lock.
void complete_cleanup_phase(CleanupPhaseCell& cell);
// The phase; Finalizing when the lock is poisoned.
CleanupPhase read_cleanup_phase(const CleanupPhaseCell& cell);

// A waiting record, without blocking.
std::optional<messages::TerminalRecord> try_receive_cleanup_terminal(CleanupHandle& handle);
// Waits for the record until `deadline` (measured on `clock`).
std::optional<messages::TerminalRecord> receive_cleanup_terminal_until(CleanupHandle& handle, MonoInstant deadline,
                                                                       const MonotonicClock& clock);
// True while the handle holds a job that no thread took, and on a poisoned lock.
bool has_unspawned_cleanup_job(CleanupHandle& handle);
// Joins the thread, if any (a fatal error of the thread is ignored), and releases the
// handle.
void join_cleanup_thread(CleanupHandle handle);

// True once the cleanup's thread has let go of its channel without leaving a record
// in it: the thread has ended (or is ending) whatever phase it reached. False while
// the job is unspawned or the receiver's lock is poisoned.
bool cleanup_thread_released(CleanupHandle& handle);
// Gives an unspawned job another chance: starts a thread for it with a fresh channel.
// True when a thread now runs it.
bool retry_unspawned_cleanup(CleanupHandle& handle, ThreadSpawner& spawner);

}  // namespace vr::audio
