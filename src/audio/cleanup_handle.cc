#include "audio/cleanup_handle.h"

#include <utility>

namespace vr::audio {

using messages::TerminalRecord;

namespace {

bool allowed_step(CleanupPhase from, CleanupPhase to) {
  using P = CleanupPhase;
  return (from == P::kPending && to == P::kBridgeClosed) || (from == P::kBridgeClosed && to == P::kFinalizing) ||
         (from == P::kFinalizing && (to == P::kProbing || to == P::kFinished)) ||
         (from == P::kProbing && to == P::kFinished);
}

using JobSlot = PoisonMutex<std::optional<CleanupJob>>;

// The thread's main: runs the job once, hands its record over, then completes the phase.
WorkerExit run_cleanup_thread(Sender<TerminalRecord> sender, std::shared_ptr<JobSlot> slot,
                              std::shared_ptr<PhaseCell> phase) {
  std::optional<CleanupJob> job;
  {
    auto g = slot->lock();
    if (!g.poisoned()) job.swap(*g);
  }
  if (job && *job) {
    TerminalRecord record = (*job)(phase);  // a fatal error ends the thread here
    sender.send(std::move(record));
    complete_cleanup_phase(*phase);
  }
  return {};
}

}  // namespace

bool advance_cleanup_phase(PhaseCell& cell, CleanupPhase target) {
  auto g = cell.lock();
  if (g.poisoned() || !allowed_step(*g, target)) return false;
  *g = target;
  return true;
}

void complete_cleanup_phase(PhaseCell& cell) {
  auto g = cell.lock();
  while (!g.poisoned()) {
    switch (*g) {
      case CleanupPhase::kFinished: return;
      case CleanupPhase::kPending: *g = CleanupPhase::kBridgeClosed; break;
      case CleanupPhase::kBridgeClosed: *g = CleanupPhase::kFinalizing; break;
      case CleanupPhase::kFinalizing:
      case CleanupPhase::kProbing: *g = CleanupPhase::kFinished; break;
    }
  }
}

CleanupPhase read_cleanup_phase(PhaseCell& cell) {
  auto g = cell.lock();
  return g.poisoned() ? CleanupPhase::kFinalizing : *g;
}

struct CleanupHandle::State {
  std::shared_ptr<PhaseCell> phase = std::make_shared<PhaseCell>(CleanupPhase::kPending);
  PoisonMutex<Receiver<TerminalRecord>> receiver;
  PoisonMutex<std::optional<JoinHandle<WorkerExit>>> thread;
  PoisonMutex<std::optional<CleanupJob>> unspawned;
};

CleanupHandle::CleanupHandle() : s_(std::make_unique<State>()) {}
CleanupHandle::CleanupHandle(CleanupHandle&&) noexcept = default;
CleanupHandle& CleanupHandle::operator=(CleanupHandle&&) noexcept = default;
CleanupHandle::~CleanupHandle() = default;

const std::shared_ptr<PhaseCell>& CleanupHandle::phase_cell() const { return s_->phase; }

CleanupHandle CleanupHandle::spawn(CleanupJob job, ThreadSpawner& spawner) {
  CleanupHandle h;
  auto [tx, rx] = channel<TerminalRecord>();
  *h.s_->receiver.lock() = std::move(rx);
  auto slot = std::make_shared<JobSlot>(std::optional<CleanupJob>(std::move(job)));
  auto thread = spawn_thread<WorkerExit>(spawner, kCleanupThreadName,
                                         [tx = std::move(tx), slot, phase = h.s_->phase]() mutable {
                                           return run_cleanup_thread(std::move(tx), std::move(slot), std::move(phase));
                                         });
  if (thread) {
    *h.s_->thread.lock() = std::move(*thread);
  } else {
    std::optional<CleanupJob> back;
    back.swap(*slot->lock());
    *h.s_->unspawned.lock() = std::move(back);
  }
  return h;
}

CleanupPhase read_cleanup_phase(const CleanupHandle& handle) { return read_cleanup_phase(*handle.phase_cell()); }
bool advance_cleanup_phase(const CleanupHandle& handle, CleanupPhase target) {
  return advance_cleanup_phase(*handle.phase_cell(), target);
}
void complete_cleanup_phase(const CleanupHandle& handle) { complete_cleanup_phase(*handle.phase_cell()); }

std::optional<TerminalRecord> try_receive_cleanup_terminal(CleanupHandle& handle) {
  auto g = handle.s_->receiver.lock();
  if (g.poisoned()) return std::nullopt;
  std::optional<TerminalRecord> out;
  if (g->try_recv(out) != RecvStatus::kValue) return std::nullopt;
  return out;
}

std::optional<TerminalRecord> receive_cleanup_terminal_until(CleanupHandle& handle, MonoInstant deadline) {
  auto g = handle.s_->receiver.lock();
  if (g.poisoned()) return std::nullopt;
  std::optional<TerminalRecord> out;
  if (g->recv_until(deadline, out) != RecvStatus::kValue) return std::nullopt;
  return out;
}

bool has_unspawned_cleanup_job(CleanupHandle& handle) {
  auto g = handle.s_->unspawned.lock();
  return g.poisoned() || g->has_value();
}

void join_cleanup_thread(CleanupHandle handle) {
  std::optional<JoinHandle<WorkerExit>> thread;
  {
    auto g = handle.s_->thread.lock();
    thread.swap(*g);
  }
  if (thread) (void)thread->join();
}

}  // namespace vr::audio
