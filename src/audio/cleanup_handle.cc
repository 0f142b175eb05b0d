/*
 * Runs a capture's cleanup job on its own thread and reports its outcome through a handle shared
 * with the caller. The job travels in a shared slot, so a failed thread start can give it back and
 * a later retry can launch it again. The thread sends one record, then drives the phase to
 * Finished; the handle's owner polls or waits for that record, then joins. The phase, receiver,
 * thread and unspawned job each sit behind a lock of their own, and functions taking more than one
 * of these locks take them one after another, not nested.
 */
#include "audio/cleanup_handle.h"

#include <chrono>
#include <utility>

namespace vr::audio {

namespace {

using messages::TerminalRecord;
using JobSlot = PoisonMutex<std::optional<CleanupJob>>;

// The thread's main: takes the job, runs it, sends its record, then completes the
// phase, so the record is in the channel before the phase reads Finished. A poisoned
// or empty slot ends the thread without a record and without completing the phase.
void run_cleanup_thread(Sender<TerminalRecord> sender, const std::shared_ptr<JobSlot>& slot,
                        const std::shared_ptr<CleanupPhaseCell>& phase) {
  std::optional<CleanupJob> job;
  {
    // The lock covers just the hand-over. The job itself runs unlocked, so a long cleanup does not
    // block the slot.
    auto g = slot->lock();
    if (!g.poisoned()) job = std::exchange(*g, std::nullopt);
  }
  // The second test catches a slot that holds a job with no callable inside; calling it would
  // fail.
  if (!job || !*job) return;
  TerminalRecord record = (*job)(phase);
  // What the job captured is destroyed before the record goes out, so a receiver of the record no
  // longer shares those resources with the job.
  job.reset();
  sender.send(std::move(record));
  complete_cleanup_phase(*phase);
}

// Starts a thread for the job in `slot`, sending on `sender`. On failure the job is
// still in the slot.
Result<CleanupThread> spawn_cleanup(ThreadSpawner& spawner, Sender<TerminalRecord> sender,
                                    std::shared_ptr<JobSlot> slot, std::shared_ptr<CleanupPhaseCell> phase) {
  return spawn_thread<bool>(spawner, kCleanupThreadName,
                            [sender = std::move(sender), slot = std::move(slot), phase = std::move(phase)]() mutable {
                              // Moving the captures into locals ties their lifetime to this call
                              // rather than to the closure object. The sender is gone when the
                              // call ends, which is what lets the receiver see a disconnect.
                              auto s = std::move(sender);
                              auto sl = std::move(slot);
                              auto ph = std::move(phase);
                              run_cleanup_thread(std::move(s), sl, ph);
                              return true;
                            });
}

// Starts `job` on a new thread with a new channel; on success the handle's receiver
// and thread are replaced, otherwise the job is handed back.
std::optional<CleanupJob> launch(CleanupHandle& handle, CleanupJob job, ThreadSpawner& spawner) {
  auto [sender, receiver] = channel<TerminalRecord>();
  auto slot = std::make_shared<JobSlot>(std::optional<CleanupJob>(std::move(job)));
  auto thread = spawn_cleanup(spawner, std::move(sender), slot, handle.phase);
  // The slot is shared with the closure, so the job survives the closure's destruction and can be
  // taken back out here.
  if (!thread.ok()) {
    auto g = slot->lock();
    return std::exchange(*g, std::nullopt);
  }
  *handle.receiver->lock() = std::move(receiver);
  *handle.thread->lock() = std::move(*thread);
  return std::nullopt;
}

// A step to the same phase is refused too, so of two callers asking for the same step only the
// first gets true.
bool allowed_step(CleanupPhase from, CleanupPhase to) {
  using P = CleanupPhase;
  switch (from) {
    case P::kPending:
      return to == P::kBridgeClosed;
    case P::kBridgeClosed:
      return to == P::kFinalizing;
    case P::kFinalizing:
      return to == P::kProbing || to == P::kFinished;
    case P::kProbing:
      return to == P::kFinished;
    case P::kFinished:
      return false;
  }
  return false;
}

}  // namespace

CleanupHandle start_cleanup_thread(CleanupJob job, ThreadSpawner& spawner) {
  CleanupHandle handle;
  auto back = launch(handle, std::move(job), spawner);
  // The handle keeps the job for retry_unspawned_cleanup; its receiver and thread stay empty.
  if (back) *handle.unspawned_job->lock() = std::move(back);
  return handle;
}

bool advance_cleanup_phase(CleanupPhaseCell& cell, CleanupPhase target) {
  auto g = cell.lock();
  // The check and the write below happen under one lock, so two threads cannot both leave the same
  // phase.
  if (g.poisoned() || !allowed_step(*g, target)) return false;
  *g = target;
  return true;
}

void complete_cleanup_phase(CleanupPhaseCell& cell) {
  using P = CleanupPhase;
  // Each turn takes the lock afresh and moves one allowed step: from Pending that is BridgeClosed,
  // Finalizing, Finished, then a last turn that returns. Steps made by others in between are
  // simply picked up.
  for (;;) {
    auto g = cell.lock();
    if (g.poisoned()) return;
    switch (*g) {
      case P::kFinished:
        return;
      case P::kPending:
        *g = P::kBridgeClosed;
        break;
      case P::kBridgeClosed:
        *g = P::kFinalizing;
        break;
      case P::kFinalizing:
      case P::kProbing:
        *g = P::kFinished;
        break;
    }
  }
}

CleanupPhase read_cleanup_phase(const CleanupPhaseCell& cell) {
  auto g = const_cast<CleanupPhaseCell&>(cell).lock();
  if (g.poisoned()) return CleanupPhase::kFinalizing;
  return *g;
}

std::optional<TerminalRecord> try_receive_cleanup_terminal(CleanupHandle& handle) {
  auto g = handle.receiver->lock();
  // An empty receiver means that no thread was started for this handle.
  if (g.poisoned() || !g->has_value()) return std::nullopt;
  std::optional<TerminalRecord> out;
  if ((*g)->try_recv(out) != RecvStatus::kValue) return std::nullopt;
  return out;
}

std::optional<TerminalRecord> receive_cleanup_terminal_until(CleanupHandle& handle, MonoInstant deadline,
                                                             const MonotonicClock& clock) {
  // The guard is held for the whole wait, so other calls that use this handle's receiver block
  // until the record arrives or the time is up.
  auto g = handle.receiver->lock();
  if (g.poisoned() || !g->has_value()) return std::nullopt;
  const MonoInstant now = clock.now();
  // The deadline belongs to `clock`, while the channel waits on steady_clock, so the remaining
  // time is carried over: a deadline 300 ms ahead becomes steady now plus 300 ms. A past deadline
  // gives zero, not a negative wait.
  const auto left = deadline > now ? deadline - now : MonoInstant::duration::zero();
  std::optional<TerminalRecord> out;
  if ((*g)->recv_until(std::chrono::steady_clock::now() + left, out) != RecvStatus::kValue) return std::nullopt;
  return out;
}

bool has_unspawned_cleanup_job(CleanupHandle& handle) {
  auto g = handle.unspawned_job->lock();
  return g.poisoned() || g->has_value();
}

void join_cleanup_thread(CleanupHandle handle) {
  std::optional<CleanupThread> thread;
  {
    auto g = handle.thread->lock();
    // Taking the thread out under the lock and joining after it is released keeps the lock free
    // during the join.
    thread = std::exchange(*g, std::nullopt);
  }
  if (thread) (void)thread->join();
}

bool cleanup_thread_released(CleanupHandle& handle) {
  if (has_unspawned_cleanup_job(handle)) return false;
  auto g = handle.receiver->lock();
  if (g.poisoned()) return false;
  if (!g->has_value()) return true;
  std::optional<TerminalRecord> late;
  // A record nobody will read may be waiting; the thread is then past its send.
  RecvStatus status = (*g)->try_recv(late);
  // This drops a waiting record, so call it only when nobody needs that record. If the thread has
  // sent but still holds its sender, the second try finds no value and no disconnect, and the
  // answer is false until a later call.
  if (status == RecvStatus::kValue) status = (*g)->try_recv(late);
  return status == RecvStatus::kDisconnected;
}

bool retry_unspawned_cleanup(CleanupHandle& handle, ThreadSpawner& spawner) {
  std::optional<CleanupJob> job;
  {
    auto g = handle.unspawned_job->lock();
    if (g.poisoned() || !g->has_value()) return false;
    // The job leaves the handle before the launch, so two concurrent retries cannot start it
    // twice. A failed launch puts it back for the next attempt.
    job = std::exchange(*g, std::nullopt);
  }
  auto back = launch(handle, std::move(*job), spawner);
  if (!back) return true;
  *handle.unspawned_job->lock() = std::move(back);
  return false;
}

}  // namespace vr::audio
