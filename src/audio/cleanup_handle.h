#pragma once
// The cleanup of one claimed system-audio capture runs on its own thread
// ("f1-audio-cleanup"). The claimer keeps a CleanupHandle: the shared phase cell, the
// receiving end of the one-record channel, the thread's join handle, and the job itself
// when no thread could be started. A handle released without a join detaches the thread
// and drops an unstarted job unrun.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/capture_handles.h"
#include "messages/capture.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/threads.h"

namespace vr::audio {

inline constexpr char kCleanupThreadName[] = "f1-audio-cleanup";

enum class CleanupPhase : uint8_t { kPending = 0, kBridgeClosed = 1, kFinalizing = 2, kProbing = 3, kFinished = 4 };

using PhaseCell = PoisonMutex<CleanupPhase>;

// Applies an allowed step (Pending->BridgeClosed->Finalizing->[Probing->]Finished);
// false for any other step or on a poisoned lock.
bool advance_cleanup_phase(PhaseCell& cell, CleanupPhase target);
// Steps on until Finished (skipping Probing); stops on a poisoned lock.
void complete_cleanup_phase(PhaseCell& cell);
// The phase; Finalizing when the lock is poisoned.
CleanupPhase read_cleanup_phase(PhaseCell& cell);

// The job: closes the capture and decides its record. Its phase steps act on the cell.
using CleanupJob = std::function<messages::TerminalRecord(const std::shared_ptr<PhaseCell>&)>;

class CleanupHandle {
 public:
  CleanupHandle();
  CleanupHandle(CleanupHandle&&) noexcept;
  CleanupHandle& operator=(CleanupHandle&&) noexcept;
  ~CleanupHandle();

  const std::shared_ptr<PhaseCell>& phase_cell() const;

  // Starts the job on a new "f1-audio-cleanup" thread; when the thread cannot start the
  // job stays in the handle, unrun.
  static CleanupHandle spawn(CleanupJob job, ThreadSpawner& spawner);

 private:
  struct State;
  friend std::optional<messages::TerminalRecord> try_receive_cleanup_terminal(CleanupHandle&);
  friend std::optional<messages::TerminalRecord> receive_cleanup_terminal_until(CleanupHandle&, MonoInstant);
  friend bool has_unspawned_cleanup_job(CleanupHandle&);
  friend void join_cleanup_thread(CleanupHandle);
  friend struct CleanupHandleTestAccess;
  std::unique_ptr<State> s_;
};

CleanupPhase read_cleanup_phase(const CleanupHandle& handle);
bool advance_cleanup_phase(const CleanupHandle& handle, CleanupPhase target);
void complete_cleanup_phase(const CleanupHandle& handle);
// A record waiting in the channel, without blocking.
std::optional<messages::TerminalRecord> try_receive_cleanup_terminal(CleanupHandle& handle);
// Waits for the record until `deadline` (no wait once it has passed).
std::optional<messages::TerminalRecord> receive_cleanup_terminal_until(CleanupHandle& handle, MonoInstant deadline);
// True while the handle holds an unstarted job (and on a poisoned lock).
bool has_unspawned_cleanup_job(CleanupHandle& handle);
// Joins the thread (a fatal error of it is absorbed) and releases the handle.
void join_cleanup_thread(CleanupHandle handle);

}  // namespace vr::audio
