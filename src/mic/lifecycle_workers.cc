// The lifecycle's worker threads: the terminal hand-off and the drain, the capture
// waiter, the attach overrun, and the two stream disposals.
#include <chrono>

#include "mic/lifecycle_internal.h"

namespace vr::mic {

namespace {

using messages::ArtifactRetention;

// Upper limit for a finished timeline. drain_recording only lets a recording count as finalized
// when its timeline holds between 1 and this many samples, both ends included.
constexpr uint64_t kMaxTimelineSamples = 518'400'000;  // 10,800 s at 48 kHz
constexpr auto kPollSlice = std::chrono::milliseconds(25);

// Clamps the watchdog interval to 1..25 ms: 0 becomes 1, 10 stays 10, 100 becomes 25. The lower
// limit keeps the wait loops from spinning on a zero interval; the upper one keeps them checking
// their deadlines often.
std::chrono::milliseconds poll_slice(const LifecyclePolicy& p) {
  return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(std::max<uint64_t>(p.watchdog_interval_ms, 1)),
                                             kPollSlice);
}

// Everything the drain settles besides the outcome of its decision.
RecordingResolution base_resolution(const TerminalJob& job) {
  RecordingResolution r;
  r.key = job.key;
  r.generation = job.generation;
  r.op_id = job.op ? job.op->id : 0;
  r.job_flag = 1;
  return r;
}

// A known path is reported as present without looking at the disk, so this states what the job was
// told, not what was verified.
ArtifactFate path_rule(const std::optional<std::string>& path) {
  if (path) return fate::Present{*path};
  return fate::Unresolved{};
}

// A job without a sink never reached (or never kept) a file: when the slot says no
// file was made, report exactly that; otherwise a file may exist.
ArtifactFate fate_without_sink(const TerminalJob& job) {
  if (!job.cleanup_slot) return fate::NotCreated{};
  const auto state = job.cleanup_slot->state();
  if (state == CleanupSlot::State::kReleased || state == CleanupSlot::State::kConsumed) return fate::NotCreated{};
  // Any other slot state leaves open whether a file was made, so the path goes along as a hint for
  // whoever looks for it.
  return fate::Unresolved{job.path};
}

// Keeps the sink alive together with the plane whose thread may still be using it.
struct QuarantinedParts {
  std::shared_ptr<ForwardingPlane> plane;
  std::unique_ptr<encoder::RecordingSink> sink;
};

// Parked parts of a drain whose forwarding thread overran: released once that thread
// has ended (the sink has no thread of its own that could still use them).
ParkedRecord park_parts(std::shared_ptr<ForwardingPlane> plane, std::unique_ptr<encoder::RecordingSink> sink) {
  return ParkedRecord::of(QuarantinedParts{std::move(plane), std::move(sink)},
                          std::function<bool(QuarantinedParts&)>([](QuarantinedParts& p) {
                            // A zero wait only probes the thread, so asking whether the record can
                            // be released does not block. Without a plane there is no thread to
                            // wait for.
                            return p.plane == nullptr || p.plane->join_within(0);
                          }));
}

// Three answers: nullopt while no decision has been taken (or there is no op), otherwise whether
// deletion was requested. Both fields are read under one lock, so the request cannot change
// between the two reads.
std::optional<bool> commit_mark_of(TerminalOp* op) {
  if (!op) return std::nullopt;
  auto m = op->lock();
  if (!m->decision_taken) return std::nullopt;
  return m->deletion_requested;
}

// Runs a watched finish or abort: past its deadline the registry's restart flag is set,
// by the watchdog or here when the step returns before any sweep.
template <class F>
auto watched_finalizer(LifecycleCore& core, F step) {
  auto [entry, deadline] = core.watchdog->arm_finalizer_deadline();
  auto out = step();
  // remove_entry comes first in the condition so that the entry is dropped however long the step
  // took. The clock is only consulted when that call reports true.
  if (core.watchdog->remove_entry(entry) && core.now_ms() >= deadline) core.registry->set_restart_required();
  return out;
}

}  // namespace

// Backstop for a job dropped on an unforeseen path, such as an exception during the drain. The
// regular paths move the permit and the membership out before they settle, which turns this into a
// no-op and keeps a recording from being settled twice.
TerminalJob::~TerminalJob() {
  if (!permit || !membership.armed() || !resolution || !core) return;
  // An exception leaving a destructor would terminate the process, so it is caught and reported
  // here.
  try {
    // Released without having settled: a failed resolution, nothing verified.
    RecordingResolution r = base_resolution(*this);
    r.commit_mark = commit_mark_of(op.get());
    r.fate = path ? ArtifactFate(fate::Present{*path}) : ArtifactFate(fate::Unresolved{});
    r.kind = TerminalKind::kFailed;
    const bool holds_parts = sink != nullptr;
    r.retention = holds_parts ? ArtifactRetention::kMetadataOnly : ArtifactRetention::kInFlightTask;
    // With a sink still held, the membership goes into quarantine with the parts before the
    // resolution is published. Without one, the membership is released only after settling.
    if (holds_parts) {
      core->registry->quarantine_owner(std::move(membership), park_parts(std::move(plane), std::move(sink)));
    }
    settle_recording_resolution(*resolution, std::move(permit), std::move(r));
    membership.reset();
  } catch (const std::exception& e) {
    report_thread_fatal(current_thread_name(), e.what());
  }
}

// Settles a job that no worker will drain. The plane is asked to stop but its thread is not joined
// first, so no sample counts are reported and the fate stays unresolved. The resolution is
// published before the membership is released.
void settle_undrained(TerminalJob& job) {
  RecordingResolution r = base_resolution(job);
  r.commit_mark = commit_mark_of(job.op.get());
  r.fate = fate::Unresolved{};
  r.kind = TerminalKind::kFailed;
  if (job.plane) job.plane->request_stop();
  settle_recording_resolution(*job.resolution, std::move(job.permit), std::move(r));
  job.membership.reset();
  job.sink.reset();
  job.plane.reset();
}

// ---------------------------------------------------------------------------------
// Terminal hand-off and the capture waiter.

namespace {

// Shared between the waiter thread and the code that spawns it. The job is taken out under mu, so
// only one of the two settles it, whether the spawn worked or not.
struct WaiterState {
  std::mutex mu;
  std::optional<TerminalJob> job;
  std::shared_ptr<PhaseStateCell> cell;
  uint64_t bound_ms = 0;  // clock reading past which the waiter stops waiting
  std::chrono::milliseconds slice{25};
};

// Second route to the drain, for a capture that was ended before its attach had finished: it waits
// for the attach side to publish plane and sink, puts them into the job and runs drain_recording
// on this same thread.
void run_capture_waiter(const std::shared_ptr<WaiterState>& state) {
  std::optional<TerminalJob> taken;
  {
    std::lock_guard<std::mutex> l(state->mu);
    // A plain move would leave the optional engaged with a hollow job inside; exchanging it for
    // nullopt is what tells a second taker that the job is gone.
    taken = std::exchange(state->job, std::nullopt);
  }
  if (!taken) return;
  TerminalJob job = std::move(*taken);
  LifecycleCore& core = *job.core;
  PhaseStateCell& cell = *state->cell;
  const uint64_t bound = state->bound_ms;
  std::optional<PhaseState> phase;
  {
    std::unique_lock<std::mutex> l(cell.mu);
    while (!cell.published) {
      // Sleeps in short slices because the bound is measured on the core's clock, which cannot
      // wake the condition variable. The flag is checked again before the bound, so parts
      // published during the last slice are still accepted.
      cell.cv.wait_for(l, state->slice);
      if (cell.published) break;
      if (core.now_ms() >= bound) {
        // The attach side never handed its parts over. Stop waiting: its owner stays
        // counted as quarantined, the process needs a restart, and the recording is
        // settled as failed with nothing kept.
        cell.closed = true;
        // Only the id is read; the reservation itself stays in the cell. The lock is dropped
        // before calling the registry and settling, so neither runs under the cell's mutex.
        const uint64_t attach_owner = cell.attach_owner.armed() ? cell.attach_owner.id() : 0;
        l.unlock();
        if (attach_owner != 0) core.registry->mark_owner_quarantined(attach_owner);
        core.registry->set_restart_required();
        settle_undrained(job);
        return;
      }
    }
    // Publishing without a state breaks the contract of the cell: there would be nothing to drain
    // and no reason to report.
    if (!cell.state) fatal("resolved outcome present");
    phase = std::move(cell.state);
    cell.state.reset();
  }
  // The attach side is done once its parts are taken, so its reservation ends here. From now on
  // the job's own membership accounts for plane and sink.
  cell.take_attach_owner().reset();
  job.plane = std::move(phase->plane);
  job.sink = std::move(phase->sink);
  drain_recording(std::move(job));
}

}  // namespace

// Turns an ended capture into a TerminalJob and starts the thread that settles it. An attached
// record already has its plane and sink and goes straight to the drain; otherwise a waiter first
// collects them from the attach side. If the thread cannot be spawned, the job is settled as
// failed right here, so the resolution does not stay open.
void LifecycleCore::hand_to_terminal_worker(const std::shared_ptr<SessionLane>& lane, uint64_t generation,
                                            const std::shared_ptr<RecordingRecord>& record,
                                            std::shared_ptr<DisposalOutcome> stream_teardown, bool for_deletion) {
  record->ingest->release_producer_in_order.store(true, std::memory_order_release);
  std::unique_ptr<PlaneProducer> unclaimed;
  TerminalJob job;
  bool attached;
  {
    std::lock_guard<std::mutex> l(record->mu);
    // Claims the producer if nobody has yet. It is only moved out under the lock and destroyed
    // after it, so its destructor does not run while record->mu is held.
    if (!record->producer_taken) {
      record->producer_taken = true;
      unclaimed = std::move(record->producer);
    }
    // The mark allows one hand-off per record; a second call ends in fatal instead of building a
    // second job for the same recording.
    if (!record->dormant_terminal) fatal("dormant S3 present at capture retire");
    record->dormant_terminal = false;
    attached = record->attached;
    if (attached) {
      job.plane = record->plane;
      job.sink = std::move(record->sink);
    }
    job.membership = std::move(record->membership);
  }
  unclaimed.reset();
  auto op = std::make_shared<TerminalOp>(next_op_id.fetch_add(1));
  // Set before the op is shared with the lane or a worker, so the drain cannot take its decision
  // without seeing the request.
  if (for_deletion) op->lock()->deletion_requested = true;
  job.core = shared_from_this();
  job.key = lane->key;
  job.resolution = lane->resolution;
  job.op = op;
  job.generation = generation;
  job.path = record->path;
  job.cleanup_slot = record->cleanup_slot;
  job.permit = PublishPermit::grant();
  job.handed_ms = now_ms();
  job.stream_teardown = std::move(stream_teardown);

  if (attached) {
    record->cell->take_attach_owner().reset();
    // The lane gets the op before the worker is spawned, so the recording cannot be settled ahead
    // of the claim.
    claim_capture_terminal(*lane, op, generation);
    // The job holds move-only parts, yet both the worker and the failed-spawn path must be able to
    // reach it. The shared cell allows that, and emptying it under the mutex hands the job to
    // exactly one of them.
    auto cell = std::make_shared<std::optional<TerminalJob>>(std::move(job));
    auto mu = std::make_shared<std::mutex>();
    auto take = [cell, mu]() {
      std::lock_guard<std::mutex> l(*mu);
      return std::exchange(*cell, std::nullopt);
    };
    if (!spawn_named("mic-terminal-worker", [take] {
          if (auto j = take()) drain_recording(std::move(*j));
        })) {
      // Nothing will drain it: settle it as failed now rather than leave it resolving.
      if (auto j = take()) settle_undrained(*j);
    }
    return;
  }

  {
    std::lock_guard<std::mutex> l(record->cell->mu);
    record->cell->handed_over = true;
  }
  claim_capture_terminal(*lane, op, generation);
  auto state = std::make_shared<WaiterState>();
  state->job.emplace(std::move(job));
  state->cell = record->cell;
  // Counted from the hand-off, so a waiter that starts late does not wait longer.
  state->bound_ms =
      saturating_add(now_ms(), saturating_add(policy.phase_deadline_ms, policy.watchdog_stale_limit_ms));
  state->slice = poll_slice(policy);
  if (!spawn_named("mic-capture-waiter", [state] { run_capture_waiter(state); })) {
    std::optional<TerminalJob> j;
    {
      std::lock_guard<std::mutex> l(state->mu);
      j = std::exchange(state->job, std::nullopt);
    }
    if (!j) return;
    settle_undrained(*j);
    OwnerReservation owner;
    {
      std::lock_guard<std::mutex> l(record->cell->mu);
      // With no waiter left to collect the parts, the cell is closed and the attach reservation
      // taken in one locked step. It is then quarantined outside the lock, with an empty record
      // because no parts were received.
      record->cell->closed = true;
      owner = std::move(record->cell->attach_owner);
    }
    if (owner.armed()) registry->quarantine_owner_and_require_restart(std::move(owner), ParkedRecord());
  }
}

// Gives up on an attach that took too long. It acts only while the lane is still live with this
// very record and the record is neither attached nor marked for release, so an overrun that loses
// the race against attach or stop changes nothing.
void LifecycleCore::attach_overrun(const std::shared_ptr<SessionLane>& lane,
                                   const std::shared_ptr<RecordingRecord>& record) {
  LaneState previous;
  {
    auto g = lane->lock_state();
    auto* l = std::get_if<lane_state::Live>(&*g);
    {
      std::lock_guard<std::mutex> r(record->mu);
      if (l == nullptr || l->recording != record || record->attached || record->release_mark) return;
      // Lets a single caller through: the first one moves the mark from 0 to 1, later ones find it
      // set and return.
      int expected = 0;
      if (!record->overrun_mark.compare_exchange_strong(expected, 1)) return;
      record->release_mark = true;
    }
    record->cell->resolve_attach(AttachResult::kStopped);
    record->ingest->release_producer_in_order.store(true, std::memory_order_release);
    // The live state is lifted out under the lane lock but retired after it is released, so
    // retire_live does not run with that lock held.
    previous = std::exchange(*g, lane_state::Released{});
  }
  if (auto* l = std::get_if<lane_state::Live>(&previous)) retire_live(*lane, std::move(*l));
  uint64_t attach_owner = 0;
  {
    std::lock_guard<std::mutex> l(record->cell->mu);
    if (record->cell->attach_owner.armed()) attach_owner = record->cell->attach_owner.id();
  }
  if (attach_owner != 0) registry->mark_owner_quarantined(attach_owner);
}

// ---------------------------------------------------------------------------------
// The drain.

void drain_recording(TerminalJob job) {
  // Runs in a fixed order: stop and join the plane, take the decision, finish or abort the sink,
  // then settle. The result starts as failed and is raised to cancelled or finalized only after
  // the matching check succeeded. The reference stays valid because job keeps the core alive until
  // return.
  LifecycleCore& core = *job.core;
  if (job.sink) {
    if (auto p = job.sink->copy_artifact_path()) job.path = std::move(p);
  }
  if (!job.plane && !job.sink && job.cleanup_slot) {
    // Wait until the file exists or its reservation was released, within the bound.
    const uint64_t bound = saturating_add(
        job.handed_ms, saturating_add(core.policy.phase_deadline_ms, core.policy.watchdog_stale_limit_ms));
    while (job.cleanup_slot->state() == CleanupSlot::State::kReserved) {
      if (core.now_ms() >= bound) {
        // Past the bound the drain goes on instead of hanging; the slot is still reserved, so the
        // fate will usually come out as unresolved.
        core.registry->set_restart_required();
        break;
      }
      std::this_thread::sleep_for(poll_slice(core.policy));
    }
  }
  bool joined = false;
  if (job.plane) {
    // Gives the stream up to join_wait_ms to finish its teardown before the plane is told to stop,
    // since anything written during shutdown would otherwise come too late. A timeout here does
    // not end the drain.
    if (job.stream_teardown) job.stream_teardown->wait_for(core.policy.join_wait_ms);
    job.plane->request_stop();
    joined = job.plane->join_within(core.policy.join_wait_ms);
    // The counts are taken only after the thread has ended, when they can no longer change under
    // the reader.
    if (joined) job.ingest = job.plane->take_ingest_snapshot();
  }
  bool deletion_requested;
  {
    // Point of no return: marking the decision and reading the request happen under one lock. A
    // deletion requested before this is honoured; one that arrives later finds decision_taken set
    // and has no effect on this drain.
    auto m = job.op->lock();
    m->decision_taken = true;
    deletion_requested = m->deletion_requested;
  }
  core.at("decided");

  RecordingResolution r = base_resolution(job);
  r.commit_mark = deletion_requested;
  r.ingest = job.ingest;
  r.kind = TerminalKind::kFailed;

  // Comes before the deletion branch on purpose: a thread that has not ended may still use the
  // sink, so it is neither finished nor aborted. Metadata-only retention makes the end of the
  // function park both parts.
  if (!job.plane || !joined) {
    core.lease->fault(job.generation, "drain unverified");
    r.fate = job.sink ? path_rule(job.path) : fate_without_sink(job);
    r.retention = ArtifactRetention::kMetadataOnly;
  } else if (deletion_requested) {
    if (job.sink) {
      // Moved into a local so that the sink is destroyed at the end of this branch and is not
      // parked with the plane below.
      auto sink = std::move(job.sink);
      auto identity = watched_finalizer(core, [&] { return sink->abort(); });
      if (!identity) {
        r.fate = fate::Unresolved{};
        r.retention = ArtifactRetention::kInFlightTask;
      } else if (!identity->fingerprint) {
        // Without a fingerprint there is nothing to verify the file against, so it is left in
        // place and reported instead of deleted.
        r.fate = path_rule(job.path);
        r.retention = ArtifactRetention::kInFlightTask;
      } else if (Status s = core.checker->delete_verified_artifact(*identity); s.ok()) {
        r.kind = TerminalKind::kCancelled;
        r.cancelled_flag = true;
        r.fate = fate::Deleted{};
        r.deletion_verified = true;
      } else {
        r.fate = path_rule(job.path);
        r.retention = ArtifactRetention::kInFlightTask;
      }
    } else if (job.cleanup_slot && job.cleanup_slot->consume_released()) {
      // The slot was released without a file being kept, so there is nothing to delete and the
      // request counts as fulfilled.
      r.kind = TerminalKind::kCancelled;
      r.cancelled_flag = true;
      r.fate = fate::Deleted{};
      r.deletion_verified = true;
    } else {
      r.fate = fate_without_sink(job);
    }
  } else if (!job.sink) {
    r.fate = fate_without_sink(job);
  } else if (auto identity = job.sink->copy_artifact_identity(); !identity) {
    // The sink is not finished here. It stays in the job and is parked with the plane below.
    r.fate = path_rule(job.path);
    r.retention = ArtifactRetention::kMetadataOnly;
  } else {
    auto sink = std::move(job.sink);
    encoder::PipelineResult result = watched_finalizer(core, [&] { return sink->finish(); });
    r.encoder = EncoderOutcome{result.signal, result.path, result.error, result.timeline_samples,
                               result.bytes_written, result.truncated};
    if (result.path) job.path = result.path;
    r.fate = path_rule(job.path);
    // The recording's own samples came through the plane; what opened the file before
    // them (an earlier recording's track, silence) did not.
    const uint64_t own_samples = result.timeline_samples - std::min(result.prefix_samples, result.timeline_samples);
    // With a timeline of 480,000 samples and a prefix of 96,000, the recording's own share is
    // 384,000, and the plane must have forwarded at least that many. A prefix longer than the
    // timeline gives 0 rather than an underflow.
    const bool checkable = !result.error && result.timeline_samples >= 1 &&
                           result.timeline_samples <= kMaxTimelineSamples && job.ingest &&
                           own_samples <= job.ingest->forwarded_samples && identity->fingerprint;
    if (checkable && core.checker->verify_kept_artifact(*identity).ok()) {
      r.kind = TerminalKind::kFinalized;
    } else {
      r.retention = ArtifactRetention::kInFlightTask;
    }
  }

  if (!job.permit) fatal("publish permit present");
  if (!job.membership.armed()) fatal("membership token present");
  // Moved out before settling, so the destructor of job finds them gone and does not settle a
  // second time.
  PublishPermit permit = std::move(job.permit);
  OwnerReservation membership = std::move(job.membership);
  if (r.retention == ArtifactRetention::kMetadataOnly) {
    // Parts are parked before the resolution is published, so whoever sees the result already
    // finds the owner in quarantine. In the other case the membership is held until the result is
    // out.
    core.registry->quarantine_owner(std::move(membership), park_parts(std::move(job.plane), std::move(job.sink)));
    settle_recording_resolution(*job.resolution, std::move(permit), std::move(r));
  } else {
    settle_recording_resolution(*job.resolution, std::move(permit), std::move(r));
    membership.reset();
  }
}

// ---------------------------------------------------------------------------------
// Disposals.

namespace {

struct DisposalJob {
  std::unique_ptr<CaptureStream> stream;
  uint64_t generation = 0;
  OwnerReservation owner;
};

struct DisposalCell {
  std::mutex mu;
  std::optional<DisposalJob> job;
  std::optional<DisposalJob> take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(job, std::nullopt);
  }
};

enum class ShutdownEnd { kOk, kError, kPanicked };

// Turns every outcome of the shutdown, exceptions included, into a value, so the workers still get
// to publish and disarm. error is written only for kError.
ShutdownEnd shut_down_guarded(CaptureStream& stream, std::string& error) {
  try {
    Status s = stream.shut_down();
    if (s.ok()) return ShutdownEnd::kOk;
    error = s.error();
    return ShutdownEnd::kError;
  } catch (...) {
    return ShutdownEnd::kPanicked;
  }
}

void run_stream_disposal(LifecycleCore& core, DisposalCell& cell, const std::shared_ptr<DisposalOutcome>& outcome) {
  auto job = cell.take();
  if (!job) return;
  std::string error;
  std::optional<std::string> text;
  switch (shut_down_guarded(*job->stream, error)) {
    case ShutdownEnd::kOk: {
      DeviceLeaseState st = core.lease->state();
      // The lease may have moved on while the stream was shutting down, so the teardown is ended
      // only if it still belongs to this generation. The state is then read again, because a fault
      // standing against this generation is reported even after a clean shutdown.
      if (st.kind == DeviceLeaseStateKind::TearingDown && st.holder.generation == job->generation) {
        core.lease->end_teardown(job->generation);
        st = core.lease->state();
      }
      if (st.kind == DeviceLeaseStateKind::Faulted && st.holder.generation == job->generation) text = st.failure;
      break;
    }
    case ShutdownEnd::kError:
      text = core.lease->fault(job->generation, error);
      break;
    case ShutdownEnd::kPanicked:
      text = core.lease->fault(job->generation, "shutdown panicked");
      break;
  }
  // Published before the deadline is disarmed, so the watchdog covers the whole time in which
  // waiters have no answer.
  outcome->publish(job->generation, std::move(text));
  core.watchdog->disarm_deadline(job->generation);
}

// Disposes of a stream for which no teardown was begun. The lease is therefore given up through
// abandon on all three endings, and what abandon returns is what gets published.
void run_construct_disposal(LifecycleCore& core, DisposalCell& cell, const std::shared_ptr<DisposalOutcome>& outcome) {
  auto job = cell.take();
  if (!job) return;
  std::string error;
  std::optional<std::string> text;
  switch (shut_down_guarded(*job->stream, error)) {
    case ShutdownEnd::kOk:
      break;
    case ShutdownEnd::kError:
      text = "construct-dispose shutdown err: " + error;
      break;
    case ShutdownEnd::kPanicked:
      text = "construct-dispose shutdown panicked";
      break;
  }
  auto standing = core.lease->abandon(job->generation, std::move(text));
  outcome->publish(job->generation, std::move(standing));
  core.watchdog->disarm_deadline(job->generation);
}

}  // namespace

void LifecycleCore::start_stream_disposal(std::shared_ptr<DisposalOutcome> outcome,
                                          std::unique_ptr<CaptureStream> stream, uint64_t generation,
                                          OwnerReservation owner) {
  // On refusal the stream is not shut down here: it is parked with its owner, and the fault is
  // published at once so nobody waits for a worker. No deadline has been armed yet, so none needs
  // disarming.
  if (!lease->begin_teardown(generation)) {
    const std::string text = "post-commit teardown refused";
    lease->fault(generation, text);
    outcome->publish(generation, text);
    registry->quarantine_owner(std::move(owner), ParkedRecord::of(std::shared_ptr<CaptureStream>(std::move(stream))));
    return;
  }
  // Armed before the spawn, so a worker that starts late uses up its own allowance. Either the
  // worker or the failed-spawn path disarms it.
  watchdog->arm_phase_deadline(generation, WatchPhase::kJoin, outcome,
                               saturating_add(now_ms(), policy.disposal_deadline_ms));
  auto cell = std::make_shared<DisposalCell>();
  cell->job.emplace(DisposalJob{std::move(stream), generation, std::move(owner)});
  auto self = shared_from_this();
  if (!spawn_named("mic-stream-disposal", [self, cell, outcome] { run_stream_disposal(*self, *cell, outcome); })) {
    // An unstarted worker leaves the job in the cell, from where the stream is parked with its
    // owner rather than shut down on the calling thread.
    if (auto job = cell->take()) {
      const std::string text = "disposal worker spawn failed";
      lease->fault(generation, text);
      outcome->publish(generation, text);
      registry->quarantine_owner(std::move(job->owner),
                                 ParkedRecord::of(std::shared_ptr<CaptureStream>(std::move(job->stream))));
    }
    watchdog->disarm_deadline(generation);
  }
}

// Same hand-over as start_stream_disposal, but without begin_teardown; accordingly a failed spawn
// abandons the lease instead of faulting it.
void LifecycleCore::start_construct_disposal(std::shared_ptr<DisposalOutcome> outcome, uint64_t generation,
                                             std::unique_ptr<CaptureStream> stream, OwnerReservation owner) {
  watchdog->arm_phase_deadline(generation, WatchPhase::kJoin, outcome,
                               saturating_add(now_ms(), policy.disposal_deadline_ms));
  auto cell = std::make_shared<DisposalCell>();
  cell->job.emplace(DisposalJob{std::move(stream), generation, std::move(owner)});
  auto self = shared_from_this();
  if (!spawn_named("mic-construct-disposal",
                   [self, cell, outcome] { run_construct_disposal(*self, *cell, outcome); })) {
    if (auto job = cell->take()) {
      const std::string text = "construct-disposal worker spawn failed";
      lease->abandon(generation, text);
      outcome->publish(generation, text);
      registry->quarantine_owner(std::move(job->owner),
                                 ParkedRecord::of(std::shared_ptr<CaptureStream>(std::move(job->stream))));
    }
    watchdog->disarm_deadline(generation);
  }
}

}  // namespace vr::mic
