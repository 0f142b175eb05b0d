// Admission, the state machine, the quarantine reaper and the operations on the
// admitted capture.
#include <limits>
#include <utility>
#include <vector>

#include "audio/diagnostics.h"
#include "audio/registry.h"
#include "audio/terminal.h"

namespace vr::audio {

namespace {

using messages::LossReason;
using messages::StartRejectReason;
using messages::StaleReason;
using Rejected = StartAdmission::Rejected;

constexpr char kLockContext[] = "start_admission";

// The flag tells the front end whether a retry in this process can succeed. Busy refusals pass
// false because the slot may empty again, while a missing process lock or an exhausted quarantine
// passes true.
StartAdmission reject(std::string_view id, StartRejectReason reason, bool restart_required) {
  return StartAdmission{Rejected{std::string(id), reason, restart_required}};
}

// Matches one or two states for exactly this id and epoch. Leaving `b` at kEmpty means there is no
// second state, which loses nothing because holds() already rejects an empty slot. The caller must
// hold the registry lock.
bool in_state(const CaptureRegistry& slot, std::string_view id, uint64_t epoch, RegistryState a,
              RegistryState b = RegistryState::kEmpty) {
  return slot.holds(id, epoch) && (slot.state == a || (b != RegistryState::kEmpty && slot.state == b));
}

// Under the registry lock, right after a move to Closing: close the gate, hand the
// entry with its resources to the caller and keep the claimed copy.
CaptureEntry claim(CaptureRegistry& slot) {
  // The optional stays engaged after this move but holds a moved-from entry, so the slot must be
  // refilled before the lock is released. The copy put back keeps the capture's identity, which
  // lets a later stop request find it in Closing and wait on its terminal slot.
  CaptureEntry taken = std::move(*slot.entry);
  taken.claimed = true;
  if (taken.publication_gate) close_publication_gate(*taken.publication_gate);
  slot.entry = taken.claimed_copy();
  slot.state = RegistryState::kClosing;
  return taken;
}

// Stops at zero. An unsigned wrap of quarantine_count from 0 would give the largest 64-bit value,
// and every later admission would then fail the limit check.
void lower(uint64_t& n) {
  if (n > 0) --n;
}

}  // namespace

// Checks run from the process-wide to the specific: process lock, quarantine, admission part, then
// the slot. A refusal at any step leaves the epoch counter and the slot untouched, so a rejected
// request uses up no epoch.
StartAdmission admit_capture(const AudioState& state, std::string_view capture_request_id,
                             std::string_view session_id) {
  LockAttemptResult attempt;
  {
    // The inner scope releases this mutex before any other part is locked, since the process lock
    // must not be held together with them. Only the attempt's result is carried out.
    auto lock = state.process_lock->lock();
    if (lock.poisoned()) {
      // Unlocks early so that the log write does not run under the mutex.
      lock.native().unlock();
      log_lock_attempt(kLockContext, capture_request_id, LockOutcome::kStateUnavailable, std::nullopt);
      return reject(capture_request_id, StartRejectReason::kProcessLockUnavailable, true);
    }
    attempt = try_acquire_process_lifetime_lock(*lock);
  }
  log_lock_attempt(kLockContext, capture_request_id, attempt.outcome, attempt.error);
  if (attempt.outcome != LockOutcome::kHeld) {
    // Another instance (or a lock that cannot be taken) keeps this process from ever
    // owning system audio safely: the user is told to restart before retrying.
    return reject(capture_request_id, StartRejectReason::kProcessLockUnavailable, true);
  }

  // Must run before the admission lock is taken below, because reaping locks that same mutex and
  // would deadlock. Running it first also frees places: with a limit of 4 and a count of 4, one
  // finished cleanup lowers the count to 3 and this request can pass.
  reap_quarantine(state);
  sweep_expired_terminals(state);

  auto admission = state.admission->lock();
  if (admission.poisoned()) return reject(capture_request_id, StartRejectReason::kInvalidState, true);
  // The limit is reached at equality, so with the default of 4 the fourth unfinished cleanup
  // already blocks new starts. The exhausted flag blocks them whatever the count is.
  if (admission->exhausted || admission->quarantine_count >= admission->quarantine_limit) {
    return reject(capture_request_id, StartRejectReason::kQuarantineExhausted, true);
  }
  if (admission->active_reconciliation_token) return reject(capture_request_id, StartRejectReason::kBusy, false);

  // Taken while admission is still held, so the epoch and the slot change as one step and two
  // concurrent starts cannot both see an empty slot.
  auto registry = state.registry->lock();
  if (registry.poisoned()) return reject(capture_request_id, StartRejectReason::kInvalidState, false);
  if (registry->refusing_starts || registry->state != RegistryState::kEmpty) {
    return reject(capture_request_id, StartRejectReason::kBusy, false);
  }

  const uint64_t epoch = admission->next_epoch;
  // The epoch equal to kMaxEpoch is still handed out and leaves next_epoch one above it. The
  // following admission then lands here and sets the flag for good, so no epoch is reused.
  if (epoch < 1 || epoch > kMaxEpoch) {
    admission->exhausted = true;
    return reject(capture_request_id, StartRejectReason::kQuarantineExhausted, true);
  }
  admission->next_epoch = epoch + 1;
  registry->entry = CaptureEntry::admitted(std::string(capture_request_id), std::string(session_id), epoch);
  registry->state = RegistryState::kStarting;
  return StartAdmission{StartAdmission::Admitted{epoch}};
}

// The single place that decides whether an event may move the slot; the caller holds the registry
// lock. True means this call made the move. Because Closing accepts nothing, a stop request and a
// worker's end racing for the same capture give exactly one true, and that winner goes on to claim
// the resources.
bool advance_capture_state(CaptureRegistry& slot, std::string_view id, uint64_t epoch, CaptureEvent event,
                           std::optional<LossReason> reason) {
  if (!slot.holds(id, epoch)) return false;
  CaptureEntry& e = *slot.entry;
  switch (slot.state) {
    case RegistryState::kEmpty:
    case RegistryState::kClosing:
      return false;
    case RegistryState::kStarting:
    case RegistryState::kLive:
      break;
  }
  switch (event) {
    case CaptureEvent::kPacketObserved:
      // Later packets find the slot Live and get false, so the first-packet step happens once per
      // capture.
      if (slot.state != RegistryState::kStarting) return false;
      slot.state = RegistryState::kLive;
      e.first_packet_observed = true;
      return true;
    case CaptureEvent::kStopRequested:
      slot.state = RegistryState::kClosing;
      e.claimed = true;
      return true;
    case CaptureEvent::kWorkerEnded:
      slot.state = RegistryState::kClosing;
      // A reason already recorded is kept, since the earlier one is closer to the cause. Without
      // any reason the loss is recorded as kUnknown, so a worker's end always leaves one behind.
      if (!e.loss_reason) e.loss_reason = reason.value_or(LossReason::kUnknown);
      return true;
  }
  return false;
}

// Takes admission, tombstones and quarantine in the fixed order, sorts the entries into finished
// and kept, and joins the finished threads only after all three locks are gone. A poisoned part
// ends the pass with nothing changed.
void reap_quarantine(const AudioState& state) {
  std::vector<QuarantineEntry> released;
  {
    auto admission = state.admission->lock();
    if (admission.poisoned()) return;
    auto tombstones = state.tombstones->lock();
    if (tombstones.poisoned()) return;
    auto quarantine = state.quarantine->lock();
    if (quarantine.poisoned()) return;

    const MonoInstant now = state.clock().now();
    std::vector<QuarantineEntry> kept;
    for (auto& q : quarantine->entries) {
      // A cleanup that never got its thread is given another chance to run.
      retry_unspawned_cleanup(q.cleanup, state.spawner());
      // Either sign is enough: the cleanup reported its final phase, or its thread has been
      // released. Other entries stay in quarantine and keep counting against the limit.
      const bool over = read_cleanup_phase(*q.cleanup.phase) == CleanupPhase::kFinished ||
                        cleanup_thread_released(q.cleanup);
      if (!over) {
        kept.push_back(std::move(q));
        continue;
      }
      auto t = tombstones->tombstones.find(CaptureKey{q.capture_request_id, q.epoch});
      // The tombstone may be gone already, which is fine. An existing release time is not
      // overwritten, so the first one stands.
      if (t != tombstones->tombstones.end() && !t->second.owner_released_at) t->second.owner_released_at = now;
      lower(admission->quarantine_count);
      released.push_back(std::move(q));
    }
    quarantine->entries = std::move(kept);
  }
  // Joining can block, so it happens outside the locks; other commands can use the state in the
  // meantime.
  for (auto& q : released) join_cleanup_thread(std::move(q.cleanup));
  released.clear();
  // Runs after the release times were set above, so this sweep already sees them. All locks taken
  // by this function are free again here.
  sweep_expired_terminals(state);
}

// Hands the pipeline to the entry and returns the bridge shared with it. If the capture has left
// Starting or was claimed, the pipeline comes back in the second alternative and the caller still
// owns it. Call it after enter_capture_publication succeeded: success here also ends that
// publication, while a refusal leaves it open.
std::variant<std::shared_ptr<PcmBridge>, encoder::EncoderPipeline> publish_encoder_pipeline(
    const AudioState& state, std::string_view id, uint64_t epoch, encoder::EncoderPipeline pipeline,
    encoder::EncoderSender sender) {
  // Declared before the lock so that they are destroyed after it: whatever the exchanges below
  // displace is torn down without the registry mutex held.
  std::optional<encoder::EncoderPipeline> earlier;
  std::shared_ptr<PcmBridge> earlier_bridge;
  auto registry = state.registry->lock();
  if (registry.poisoned() || !in_state(*registry, id, epoch, RegistryState::kStarting) || registry->entry->claimed) {
    // The unlock comes first so that dropping the sender, which may have effects of its own, runs
    // outside the registry lock.
    registry.native().unlock();
    sender.reset();
    return std::variant<std::shared_ptr<PcmBridge>, encoder::EncoderPipeline>(std::in_place_index<1>, std::move(pipeline));
  }
  CaptureEntry& e = *registry->entry;
  auto bridge = new_pcm_bridge(std::move(sender));
  earlier = std::exchange(e.pipeline, std::move(pipeline));
  earlier_bridge = std::exchange(e.pcm_bridge, bridge);
  lower(e.publications_in_progress);
  if (e.publication_gate) leave_publication(*e.publication_gate);
  return bridge;
}

// An empty result means the entry now owns the worker. A returned handle means the capture was no
// longer open for it, and the caller must still stop and join that worker. As with the pipeline,
// success ends the publication and refusal does not.
std::optional<WasapiHandle> publish_worker_handles(const AudioState& state, std::string_view id, uint64_t epoch,
                                                   WasapiHandle handle) {
  std::optional<WasapiHandle> earlier;
  auto registry = state.registry->lock();
  if (registry.poisoned() || !in_state(*registry, id, epoch, RegistryState::kStarting) || registry->entry->claimed) {
    return handle;
  }
  CaptureEntry& e = *registry->entry;
  earlier = std::exchange(e.worker, std::move(handle));
  lower(e.publications_in_progress);
  if (e.publication_gate) leave_publication(*e.publication_gate);
  return std::nullopt;
}

// Announces that a resource is about to be handed over, and must be paired with one successful
// publish or one leave_capture_publication. Closing passes the state check, but the gate has the
// last word, and claim() closes it.
bool enter_capture_publication(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  if (registry.poisoned() || !in_state(*registry, id, epoch, RegistryState::kStarting, RegistryState::kClosing)) {
    return false;
  }
  CaptureEntry& e = *registry->entry;
  if (!e.publication_gate || !enter_publication(*e.publication_gate)) return false;
  // Holds at the maximum instead of wrapping to zero, which would read as no publication in
  // progress.
  if (e.publications_in_progress != std::numeric_limits<uint64_t>::max()) ++e.publications_in_progress;
  return true;
}

// Ends a publication that delivered nothing. Closing is accepted because a stop may have claimed
// the capture since the matching enter. Do not call it after a successful publish, which has
// already lowered the count and left the gate.
bool leave_capture_publication(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  if (registry.poisoned() || !in_state(*registry, id, epoch, RegistryState::kStarting, RegistryState::kClosing)) {
    return false;
  }
  CaptureEntry& e = *registry->entry;
  if (e.publication_gate) leave_publication(*e.publication_gate);
  lower(e.publications_in_progress);
  return true;
}

// Null covers a poisoned registry and another capture in the slot as well as an entry without an
// owner, so callers must test the result.
std::shared_ptr<CleanupOwner> clone_cleanup_owner(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  if (registry.poisoned() || !in_state(*registry, id, epoch, RegistryState::kStarting, RegistryState::kClosing)) {
    return nullptr;
  }
  return registry->entry->cleanup_owner;
}

bool is_capture_starting(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  return !registry.poisoned() && in_state(*registry, id, epoch, RegistryState::kStarting) &&
         !registry->entry->claimed;
}

bool is_capture_live(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  return !registry.poisoned() && in_state(*registry, id, epoch, RegistryState::kLive);
}

// Answers only once the capture is Closing. Empty therefore means either no recorded loss or a
// capture that is not at that point.
std::optional<LossReason> read_recorded_loss_reason(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  if (registry.poisoned() || !in_state(*registry, id, epoch, RegistryState::kClosing)) return std::nullopt;
  return registry->entry->loss_reason;
}

bool record_first_packet(const AudioState& state, std::string_view id, uint64_t epoch) {
  auto registry = state.registry->lock();
  if (registry.poisoned()) return false;
  return advance_capture_state(*registry, id, epoch, CaptureEvent::kPacketObserved);
}

// The state move and the claim share one lock hold, so no stop request can slip in between. Empty
// means another party closed this capture first; otherwise the caller owns the resources and has
// to clean them up.
std::optional<CaptureEntry> claim_ended_capture(const AudioState& state, std::string_view id, uint64_t epoch,
                                                LossReason reason) {
  auto registry = state.registry->lock();
  if (registry.poisoned()) return std::nullopt;
  if (!advance_capture_state(*registry, id, epoch, CaptureEvent::kWorkerEnded, reason)) return std::nullopt;
  return claim(*registry);
}

// Resolves a stop request in two stages. A capture in the slot is claimed for this caller, or
// reported as pending if someone else is closing it. Otherwise the tombstones are searched for a
// finished record. Admission stays locked throughout, which keeps the lock order and makes its
// exhausted flag readable at the end.
CaptureLookup lookup_capture_request(const AudioState& state, std::string_view id, std::optional<uint64_t> epoch) {
  using Stale = CaptureLookup::Stale;
  auto stale = [&](std::optional<uint64_t> e, StaleReason reason) {
    return CaptureLookup{Stale{std::string(id), e, reason}};
  };
  sweep_expired_terminals(state);

  auto admission = state.admission->lock();
  if (admission.poisoned()) return stale(epoch, StaleReason::kRestartRequired);
  {
    auto registry = state.registry->lock();
    if (registry.poisoned()) return stale(epoch, StaleReason::kNoMatch);
    if (registry->state != RegistryState::kEmpty && registry->entry &&
        registry->entry->capture_request_id == id) {
      CaptureEntry& e = *registry->entry;
      if (epoch && *epoch != e.epoch) return stale(epoch, StaleReason::kNoMatch);
      if (registry->state != RegistryState::kClosing && e.worker) {
        // Signals the worker at once, while its handle is still in the slot, so it can begin to
        // wind down before the new owner gets round to joining it.
        e.worker->stop_flag->store(true, std::memory_order_release);
      }
      // The request may carry no epoch, so the entry's own is used for the move.
      const uint64_t own = e.epoch;
      if (advance_capture_state(*registry, id, own, CaptureEvent::kStopRequested)) {
        return CaptureLookup{CaptureLookup::Owned{claim(*registry)}};
      }
      // A second stop does not get the resources. It receives the terminal slot through which the
      // first one's result arrives.
      if (registry->state == RegistryState::kClosing) return CaptureLookup{CaptureLookup::Pending{e.terminal_slot}};
    }
  }

  auto tombstones = state.tombstones->lock();
  if (tombstones.poisoned()) return stale(epoch, StaleReason::kNoMatch);
  if (epoch) {
    const CaptureKey key{std::string(id), *epoch};
    auto t = tombstones->tombstones.find(key);
    // Only expiry hides a record. One that is retired but still in the map is returned in full.
    if (t != tombstones->tombstones.end() && !t->second.expired) {
      return CaptureLookup{CaptureLookup::Terminal{t->second.record}};
    }
    auto r = tombstones->retired_keys.find(key);
    // A key can outlive its tombstone in retired_keys, where the value true means it expired and
    // false that it was retired normally. Expiry is tested first and answers with a restart.
    const bool expired =
        (t != tombstones->tombstones.end() && t->second.expired) || (r != tombstones->retired_keys.end() && r->second);
    if (expired) return stale(epoch, StaleReason::kRestartRequired);
    const bool retired = (t != tombstones->tombstones.end() && t->second.retired_at) ||
                         (r != tombstones->retired_keys.end() && !r->second);
    if (retired) return stale(epoch, StaleReason::kRetired);
    return stale(epoch, admission->exhausted ? StaleReason::kRestartRequired : StaleReason::kNoMatch);
  }
  // Without an epoch the id must be unambiguous. If epochs 3 and 7 of one id both have unexpired
  // records, `found` is 2 and the answer is stale instead of a guess. The pointer stays valid
  // because the tombstones are still locked.
  const Tombstone* only = nullptr;
  size_t found = 0;
  for (const auto& [key, t] : tombstones->tombstones) {
    if (key.capture_request_id != id || t.expired) continue;
    only = &t;
    ++found;
  }
  if (found == 1) return CaptureLookup{CaptureLookup::Terminal{only->record}};
  return stale(std::nullopt, admission->exhausted ? StaleReason::kRestartRequired : StaleReason::kNoMatch);
}

// Blocks until the worker thread has ended. Both signals go out before the join, because a worker
// still held at its start gate or still capturing would otherwise keep the join waiting.
WorkerLoss stop_and_join_worker(WasapiHandle handle) {
  if (handle.start_gate) abandon_start_gate(*handle.start_gate);
  if (handle.stop_flag) handle.stop_flag->store(true, std::memory_order_release);
  if (handle.thread) {
    auto thread = std::exchange(handle.thread, std::nullopt);
    const bool fatal = !thread->join().has_value();
    // A failed join means the thread died without a normal return. A reason the worker stored
    // before that is kept as the more precise one.
    if (fatal && handle.outcome) {
      auto outcome = handle.outcome->lock();  // used even when poisoned
      if (!outcome->end_reason) outcome->end_reason = LossReason::kWorkerPanic;
    }
  }
  WorkerLoss loss;
  if (handle.outcome) {
    // Read after the join, so the worker can no longer change these values. Without an outcome
    // object the returned loss keeps its defaults.
    auto outcome = handle.outcome->lock();
    loss.end_reason = outcome->end_reason;
    loss.degradation_reason = outcome->degradation_reason;
  }
  return loss;
}

}  // namespace vr::audio
