/*
 * Runs microphone captures from construction to teardown, with one lane per key. A construction
 * moves its lane from Idle to Constructing, is admitted by the registry, takes the device lease,
 * builds the stream, commits the lease and publishes the lane as Live; a recording then makes its
 * artifact and plane and has a worker join the two. Releasing a lane swaps in Released and passes
 * the stream and recording on to disposal and terminal work. A release may come between any two
 * steps, so the steps recheck the lane state or the token's stop flag.
 */
#include "mic/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "encoder/normalize.h"
#include "mic/encoder_sink.h"
#include "mic/lifecycle_internal.h"

namespace vr::mic {

namespace co = construct_outcome;
namespace mo = monitor_outcome;

// ---------------------------------------------------------------------------------
// Small shared records.

bool PhaseStateCell::publish(PhaseState& s) {
  {
    std::lock_guard<std::mutex> l(mu);
    // Only the first publication is taken. On false, s has not been moved from, so the caller
    // still owns the parts and must find them another home.
    if (published || closed) return false;
    state.emplace(std::move(s));
    published = true;
  }
  cv.notify_all();
  return true;
}

OwnerReservation PhaseStateCell::take_attach_owner() {
  std::lock_guard<std::mutex> l(mu);
  // Moves the reservation out, so the caller must check armed() before using what it gets.
  return std::move(attach_owner);
}

void PhaseStateCell::resolve_attach(AttachResult r, std::string failure) {
  {
    std::lock_guard<std::mutex> l(mu);
    // The first result stands, so a late report cannot overwrite one that the waiting constructor
    // may already have read.
    if (attach != AttachResult::kPending) return;
    attach = r;
    attach_failure = std::move(failure);
  }
  cv.notify_all();
}

LiveCaptureGuard::LiveCaptureGuard(std::shared_ptr<LifecycleCore> core, std::shared_ptr<SessionLane> lane,
                                   uint64_t epoch)
    : core_(std::move(core)), lane_(std::move(lane)), epoch_(epoch) {}

LiveCaptureGuard& LiveCaptureGuard::operator=(LiveCaptureGuard&& o) noexcept {
  if (this != &o) {
    // Assigning over a guard ends the capture it held until now.
    release();
    core_ = std::move(o.core_);
    lane_ = std::move(o.lane_);
    epoch_ = o.epoch_;
  }
  return *this;
}

LiveCaptureGuard::~LiveCaptureGuard() { release(); }

void LiveCaptureGuard::release() {
  // The members are emptied first, so a second release, or the destructor of a guard already
  // released, finds null pointers and does nothing.
  auto core = std::move(core_);
  auto lane = std::move(lane_);
  if (core && lane) core->release_lane(*lane);
}

// ---------------------------------------------------------------------------------
// The core.

PoisonMutex<std::map<std::string, std::shared_ptr<SessionLane>>>::Guard LifecycleCore::lock_lanes() {
  auto g = lanes.lock();
  if (g.poisoned()) fatal("lanes lock poisoned");
  return g;
}

std::shared_ptr<SessionLane> LifecycleCore::get_or_create_lane(const std::string& key) {
  auto g = lock_lanes();
  // A new key gets a null entry that is filled under the same lock, so two callers with one key
  // share one lane.
  auto& slot = (*g)[key];
  if (!slot) slot = std::make_shared<SessionLane>(key);
  return slot;
}

std::shared_ptr<SessionLane> LifecycleCore::find_lane(const std::string& key) {
  auto g = lock_lanes();
  auto it = g->find(key);
  return it == g->end() ? nullptr : it->second;
}

bool LifecycleCore::spawn_named(const std::string& name, std::function<void()> job) {
  // An exception that leaves a thread's function would call std::terminate, so it is caught here
  // and reported under the thread's name.
  auto t = spawner->spawn(name, [name, job = std::move(job)]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      report_thread_fatal(name, e.what());
    } catch (...) {
      report_thread_fatal(name, "unknown exception");
    }
  });
  // False means that no thread took the job, and the caller has to deal with it;
  // construct_recording runs its attach worker inline then.
  if (!t.ok()) return false;
  // Nobody joins the thread, so the job must itself own, or hold shares of, what it uses.
  if (t->joinable()) t->detach();
  return true;
}

bool LifecycleCore::unhealthy() {
  if (lease->is_faulted()) return true;
  // With no watchdog thread to act on deadlines, the calling thread sweeps once itself and reports
  // the core as unhealthy.
  if (!watchdog->running()) {
    watchdog->sweep();
    return true;
  }
  const uint64_t now = now_ms();
  const uint64_t last = watchdog->last_heartbeat();
  // A heartbeat may land after now was read. With now 1000 and last 1002 the age is 0, where a
  // plain unsigned subtraction would give a huge number.
  const uint64_t age = now > last ? now - last : 0;
  if (age <= policy.watchdog_stale_limit_ms) return false;
  // A stale heartbeat may only mean that the thread is late, so it is nudged and given
  // heartbeat_wait_ms to beat again. The count is sampled before the nudge, so that an immediate
  // answer is not missed.
  const uint64_t sample = watchdog->heartbeat_count();
  watchdog->nudge();
  // Uses the real steady clock rather than the core's, so an injected clock that stands still
  // cannot keep the loop going.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(policy.heartbeat_wait_ms);
  for (;;) {
    if (!watchdog->running() || std::chrono::steady_clock::now() >= deadline) {
      watchdog->sweep();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (watchdog->heartbeat_count() > sample) return false;
  }
}

void LifecycleCore::release_lane(SessionLane& lane, bool for_deletion) {
  LaneState previous;
  {
    auto g = lane.lock_state();
    // A construction still owns what it is building, so it cannot be torn down from here. The flag
    // makes the building thread dispose of it.
    if (auto* c = std::get_if<lane_state::Constructing>(&*g)) c->token->stop.exchange(true);
    // Set under the lane's lock, before the lane stops being Live, so whoever sees Released can
    // rely on the flag being set.
    if (auto* l = std::get_if<lane_state::Live>(&*g); l && l->recording) {
      l->recording->ingest->release_producer_in_order.store(true, std::memory_order_release);
    }
    // The exchange gives the Live state to exactly one caller; a second release finds Released and
    // has nothing to retire. Retiring happens after the lane's lock is dropped, since it takes the
    // lanes lock and starts other work.
    previous = std::exchange(*g, lane_state::Released{});
  }
  if (auto* l = std::get_if<lane_state::Live>(&previous)) retire_live(lane, std::move(*l), for_deletion);
}

void LifecycleCore::retire_live(SessionLane& lane, lane_state::Live live, bool for_deletion) {
  // Looks the lane up again by its key to get a share of it, because the terminal work needs a
  // shared pointer and the caller passed only a reference.
  std::shared_ptr<SessionLane> shared_lane = find_lane(lane.key);
  if (live.committed) {
    CommittedCapture& c = *live.committed;
    registry->mark_owner_disposing(c.construct_owner.id());
    // Without a recording nobody will use the cleanup slot, so its reservation is given back here.
    // Otherwise the recording's record carries the slot.
    if (!live.recording && c.cleanup_slot) release_cleanup_reservation(*c.cleanup_slot);
    // Owner id and outcome are still needed around this call: the id is read above, before the
    // reservation is moved away, and the outcome is copied so that the terminal work below gets
    // the same one.
    start_stream_disposal(c.outcome, std::move(c.stream), c.epoch, std::move(c.construct_owner));
    if (live.recording) hand_to_terminal_worker(shared_lane, c.epoch, live.recording, c.outcome, for_deletion);
  }
}

void LifecycleCore::claim_capture_terminal(SessionLane& lane, std::shared_ptr<TerminalOp> op, uint64_t epoch) {
  auto g = lock_lanes();
  // A lane's terminal can be claimed once in its life; a second claim is fatal. Op and epoch are
  // set under the lanes lock and then the terminal lock, the order request_recording_deletion uses
  // too, so that function sees both values or neither.
  if (lane.terminal_claimed) fatal("capture terminal claimed exactly once (exclusive phase-state take)");
  lane.terminal_claimed = true;
  auto t = lane.terminal.lock();
  if (t.poisoned()) fatal("terminal op lock poisoned");
  t->op = std::move(op);
  t->epoch = epoch;
}

// ---------------------------------------------------------------------------------
// Lane operations.

namespace {

std::shared_ptr<ConstructionToken> begin_lane_construction(SessionLane& lane) {
  auto g = lane.lock_state();
  // Null covers a lane that is busy as well as one already released; a Released lane is not
  // reopened here.
  if (!std::holds_alternative<lane_state::Idle>(*g)) return nullptr;
  auto token = std::make_shared<ConstructionToken>();
  *g = lane_state::Constructing{token};
  return token;
}

// Constructing -> Idle; true when the lane was released meanwhile.
bool end_lane_construction(SessionLane& lane) {
  auto g = lane.lock_state();
  // Released is left as it is, so a release that came during the construction is not undone.
  if (std::holds_alternative<lane_state::Constructing>(*g)) *g = lane_state::Idle{};
  return std::holds_alternative<lane_state::Released>(*g);
}

std::shared_ptr<CleanupSlot> take_lane_handoff(SessionLane& lane) {
  auto g = lane.lock_state();
  auto* l = std::get_if<lane_state::Live>(&*g);
  // The pending flag lets the slot be taken once. Null also means that the lane was released
  // between its publication and this call.
  if (l == nullptr || !l->handoff_pending) return nullptr;
  l->handoff_pending = false;
  return l->committed->cleanup_slot;
}

bool install_recording(SessionLane& lane, const std::shared_ptr<RecordingRecord>& record) {
  auto g = lane.lock_state();
  auto* l = std::get_if<lane_state::Live>(&*g);
  // On false the record is not installed, and the caller must finish the recording itself.
  if (l == nullptr || l->recording) return false;
  l->recording = record;
  return true;
}

// The hand-back slot that artifact creation fills when it leaves a file behind.
class HandBackSlot final : public CleanupHandBackSlot {
 public:
  // Each handle shares the cell, so it stays usable even if it outlives the slot.
  std::unique_ptr<CleanupHandBack> reserve() override { return std::make_unique<Handle>(cell_); }
  std::unique_ptr<ArtifactCleanupRecord> take() {
    std::lock_guard<std::mutex> l(cell_->mu);
    return std::move(cell_->record);
  }

 private:
  struct Cell {
    std::mutex mu;
    std::unique_ptr<ArtifactCleanupRecord> record;
    uint64_t next_id = 1;
  };
  class Handle final : public CleanupHandBack {
   public:
    explicit Handle(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    RetainedArtifactId hand_back(std::unique_ptr<ArtifactCleanupRecord> record) override {
      // Declared before the lock guard and so destroyed after it: a replaced record is dropped
      // only once the mutex is free.
      std::unique_ptr<ArtifactCleanupRecord> before;
      std::lock_guard<std::mutex> l(cell_->mu);
      before = std::move(cell_->record);
      cell_->record = std::move(record);
      return RetainedArtifactId{cell_->next_id++};
    }

   private:
    std::shared_ptr<Cell> cell_;
  };
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

// Everything the attach worker needs, held by shares or owned outright, since the worker may
// outlast the call that started it. It moves as a whole, because the sink and the sender each have
// one owner.
struct AttachJob {
  std::shared_ptr<LifecycleCore> core;
  std::shared_ptr<SessionLane> lane;
  std::shared_ptr<RecordingRecord> record;
  std::shared_ptr<ForwardingPlane> plane;
  std::unique_ptr<encoder::RecordingSink> sink;
  std::unique_ptr<SampleSink> sender;
  uint64_t epoch = 0;
  uint64_t deadline_entry = 0;
};

// Joins the sink to the live recording, or hands the parts back (false) when the
// capture is already ending.
bool attach_to_live_capture(AttachJob& job) {
  auto g = job.lane->lock_state();
  auto* l = std::get_if<lane_state::Live>(&*g);
  // Takes the lane's lock before the record's, as take_plane_producer does. Another order could
  // deadlock with it.
  std::lock_guard<std::mutex> r(job.record->mu);
  // Nothing has been moved out of the job at this point, so on false the caller still holds the
  // sink and the sender.
  if (job.record->release_mark || l == nullptr || l->recording != job.record || job.record->attached) return false;
  job.plane->sink_slot()->attach(std::move(job.sender));
  job.record->sink = std::move(job.sink);
  job.record->attached = true;
  job.plane->resolve_attach();
  return true;
}

void run_attach_worker(AttachJob job) {
  PhaseStateCell& cell = *job.record->cell;
  try {
    if (attach_to_live_capture(job)) {
      cell.resolve_attach(AttachResult::kAttached);
    } else {
      // The capture ended first: the parts go to whoever drains it.
      job.record->ingest->release_producer_in_order.store(true, std::memory_order_release);
      job.sender.reset();
      PhaseState state{job.plane, std::move(job.sink), false};
      // A refused publication means that the cell was closed or already filled, so nobody will
      // pick up these parts. They are then parked in the registry together with the attach owner,
      // if that is still armed.
      if (!cell.publish(state)) {
        OwnerReservation owner = cell.take_attach_owner();
        if (owner.armed()) {
          job.core->registry->quarantine_owner_and_require_restart(std::move(owner),
                                                                  ParkedRecord::of(std::move(state)));
        }
      }
    }
  } catch (const std::exception&) {
    // Two sides may be waiting: the published state tells whoever drains the capture, and the
    // resolved attach gives construct_recording its error text.
    PhaseState failed;
    failed.failed_by_fatal = true;
    cell.publish(failed);
    cell.resolve_attach(AttachResult::kFailed, "attach worker panicked");
  }
  // Ends the deadline that construct_recording armed; left in place, it could still report an
  // overrun for an attach that is over.
  job.core->watchdog->remove_entry(job.deadline_entry);
}

// Builds the stream and commits the lease, or disposes of what was built.
std::unique_ptr<CommittedCapture> build_and_commit(LifecycleCore& core, OwnerReservation owner, uint64_t generation,
                                                   ConstructionToken& token, std::shared_ptr<CleanupSlot> slot,
                                                   const StreamBuilder& builder, bool recording) {
  auto outcome = std::make_shared<DisposalOutcome>();
  // Nothing has been built yet, so the lease goes back to Idle without a text and the outcome
  // carries no error.
  if (token.stop.load()) {
    core.lease->abandon(generation, std::nullopt);
    release_cleanup_reservation(*slot);
    outcome->publish(generation, std::nullopt);
    return nullptr;
  }
  // Covers the builder alone, which may hang in the device layer. The deadline is disarmed as soon
  // as the builder returns or throws.
  core.watchdog->arm_phase_deadline(generation, WatchPhase::kBuild, outcome,
                                    saturating_add(core.now_ms(), core.policy.phase_deadline_ms));
  StreamBuild built;
  bool panicked = false;
  try {
    built = builder();
  } catch (...) {
    panicked = true;
  }
  core.watchdog->disarm_deadline(generation);
  if (panicked || !built.stream) {
    const std::string text = panicked ? "build panicked" : built.error;
    // Decides the fate of the lease. An error that leaves the device usable returns it to Idle, so
    // the next capture can try again; a throw or an unusable device latches the text, and later
    // acquisitions are refused.
    const bool usable = !panicked && built.device_usable;
    core.lease->abandon(generation, usable ? std::nullopt : std::optional<std::string>(text));
    release_cleanup_reservation(*slot);
    outcome->publish(generation, text);
    return nullptr;
  }
  // The commit is not tried after a stop, so on this path the lease was never committed. That is
  // why the stream goes to start_construct_disposal, while the paths after a commit use
  // start_stream_disposal.
  if (token.stop.load() || !core.lease->commit(generation)) {
    // A stop raced the build, or the Build deadline faulted the lease meanwhile.
    release_cleanup_reservation(*slot);
    core.registry->mark_owner_disposing(owner.id());
    core.start_construct_disposal(outcome, generation, std::move(built.stream), std::move(owner));
    return nullptr;
  }
  auto committed = std::make_unique<CommittedCapture>();
  committed->epoch = generation;
  committed->construct_owner = std::move(owner);
  committed->cleanup_slot = std::move(slot);
  committed->stream = std::move(built.stream);
  committed->recording = recording;
  committed->outcome = outcome;
  // Catches a release that came during the commit. One that comes later still is caught by
  // publish_construction, which then finds the lane Released.
  if (token.stop.load()) {
    core.registry->mark_owner_disposing(committed->construct_owner.id());
    core.start_stream_disposal(outcome, std::move(committed->stream), generation,
                               std::move(committed->construct_owner));
    return nullptr;
  }
  core.at("committed");
  return committed;
}

// Idle or Constructing -> Live; otherwise the construction lost and its stream is torn
// down.
std::optional<LiveCaptureGuard> publish_construction(LifecycleCore& core, const std::shared_ptr<SessionLane>& lane,
                                                     std::unique_ptr<CommittedCapture> committed) {
  // Read now, because committed is moved into the lane below.
  const uint64_t epoch = committed->epoch;
  {
    auto g = lane->lock_state();
    if (std::holds_alternative<lane_state::Idle>(*g) || std::holds_alternative<lane_state::Constructing>(*g)) {
      *g = lane_state::Live{std::move(committed), true, nullptr};
      // The capture lives as long as this guard: dropping it releases the lane.
      return LiveCaptureGuard(core.shared_from_this(), lane, epoch);
    }
  }
  core.registry->mark_owner_disposing(committed->construct_owner.id());
  core.start_stream_disposal(committed->outcome, std::move(committed->stream), epoch,
                             std::move(committed->construct_owner));
  return std::nullopt;
}

uint8_t refusal_byte(AdmissionRefusal r) { return static_cast<uint8_t>(r); }

}  // namespace

// ---------------------------------------------------------------------------------
// The lifecycle's operations.

std::shared_ptr<RecordingLifecycle> RecordingLifecycle::create(LifecycleDeps deps) {
  auto core = std::make_shared<LifecycleCore>();
  core->lease = deps.lease ? deps.lease : process_device_lease();
  std::shared_ptr<const MonotonicClock> clock =
      deps.clock ? deps.clock : std::shared_ptr<const MonotonicClock>(std::make_shared<SystemMonotonicClock>());
  core->clock = std::make_shared<ElapsedClock>(clock);
  core->registry = OwnerRegistry::create();
  core->policy = deps.policy;
  core->watchdog = std::make_shared<LifecycleWatchdog>(core->lease, core->registry, core->clock, deps.policy);
  core->checker = deps.checker ? deps.checker : std::make_shared<FileArtifactIdentityChecker>();
  core->spawner = deps.spawner ? deps.spawner : std::make_shared<OsThreadSpawner>();
  core->make_recording = deps.make_recording ? deps.make_recording : default_recording_maker();
  core->plane_settings = deps.plane;
  core->test_point = std::move(deps.test_point);
  if (deps.start_watchdog_thread) {
    OsThreadSpawner os;
    LifecycleWatchdog* w = core->watchdog.get();
    // The thread holds only a raw pointer, so the watchdog has to outlive it; the lifecycle's
    // destructor calls shut_down for that reason.
    auto t = os.spawn("mic-watchdog", [w] { w->run(); });
    if (!t.ok()) fatal("spawn watchdog");
    core->watchdog->set_thread(std::move(*t));
  }
  return std::shared_ptr<RecordingLifecycle>(new RecordingLifecycle(std::move(core)));
}

RecordingLifecycle::~RecordingLifecycle() { core_->watchdog->shut_down(); }

LifecycleWatchdog& RecordingLifecycle::watchdog() { return *core_->watchdog; }
DeviceLease& RecordingLifecycle::lease() { return *core_->lease; }
OwnerRegistry& RecordingLifecycle::registry() { return *core_->registry; }
bool RecordingLifecycle::check_watchdog_health_unhealthy() { return core_->unhealthy(); }

std::shared_ptr<ResolutionSlot> RecordingLifecycle::resolution_slot(const SessionLane& lane) const {
  return lane.resolution;
}

// Runs on the caller's thread and may block three times: for the lease, in the builder and for the
// attach. Up to the publication a failure must give back the reservations and the lane by hand;
// after it the guard does the releasing.
ConstructOutcome RecordingLifecycle::construct_recording(const std::string& id, StreamBuilder builder,
                                                         const encoder::EncoderConfig& config,
                                                         encoder::TrackPrefixSource prefix) {
  LifecycleCore& core = *core_;
  auto lane = core.get_or_create_lane(id);
  auto token = begin_lane_construction(*lane);
  if (!token) return co::StoppedBeforeStart{};
  // Takes three ids in a row: a counter at 10 gives this recording 10, 11 and 12, and the next one
  // starts at 13. The first also names the owner in the lease.
  const uint64_t id1 = core.next_owner_id.fetch_add(3);
  auto admission = core.registry->admit_recording(core.unhealthy(), id1, id1 + 1, id1 + 2);
  if (auto* refusal = std::get_if<AdmissionRefusal>(&admission)) {
    end_lane_construction(*lane);
    // The flag says whose code the byte is: false for the registry's refusal, true for the
    // lease's.
    return co::Refused{false, refusal_byte(*refusal)};
  }
  auto& owners = std::get<std::array<OwnerReservation, 3>>(admission);
  OwnerReservation construct_owner = std::move(owners[0]), attach_owner = std::move(owners[1]),
                   recording_owner = std::move(owners[2]);
  auto acquired = core.lease->acquire(true, id1, core.policy.lease_wait_ms);
  if (auto* refusal = std::get_if<LeaseRefusal>(&acquired)) {
    // The reservations go back before the lane becomes Idle, so a retry on this lane does not
    // compete with them.
    construct_owner.reset();
    attach_owner.reset();
    recording_owner.reset();
    end_lane_construction(*lane);
    return co::Refused{true, static_cast<uint8_t>(*refusal)};
  }
  const uint64_t generation = std::get<uint64_t>(acquired);
  auto committed = build_and_commit(core, std::move(construct_owner), generation, *token, reserve_cleanup_slot(),
                                    builder, true);
  token.reset();
  if (!committed) {
    attach_owner.reset();
    recording_owner.reset();
    // No capture came out of the build. A lane found Released means that a stop was the cause or
    // came meanwhile; otherwise the build itself failed or lost the lease.
    if (end_lane_construction(*lane)) return co::Superseded{};
    return co::DisposedBeforeLive{};
  }
  // From here on, any return that does not move the guard out releases the lane through its
  // destructor. The Failed returns below rely on this to stop the stream.
  auto guard = publish_construction(core, lane, std::move(committed));
  if (!guard) return co::Superseded{};
  core.at("published");
  auto handoff = take_lane_handoff(*lane);
  if (!handoff) return co::Superseded{};

  HandBackSlot hand_back;
  auto made = core.make_recording(hand_back, CleanupReservation(handoff), config, id, *core.spawner);
  if (!made.ok()) {
    // Creation failed but left a file behind. Its record is parked with the attach owner, so the
    // file is not forgotten.
    if (auto record = hand_back.take()) {
      core.registry->quarantine_owner_and_require_restart(std::move(attach_owner), ParkedRecord::of(std::move(record)));
    }
    return co::Failed{made.error()};
  }
  std::unique_ptr<encoder::RecordingSink> sink = std::move(made->sink);
  std::unique_ptr<SampleSink> sender = std::move(made->sender);
  // Before anything else reaches the encoder.
  if (prefix && sender) sender->send_prefix(std::move(prefix));

  auto plane = create_recording_plane(*core.spawner, core.plane_settings);
  if (!plane.ok()) {
    // The artifact exists by now, so its identity is parked before the sink goes away with this
    // return.
    core.registry->quarantine_owner_and_require_restart(std::move(attach_owner),
                                                        ParkedRecord::of(sink->copy_artifact_identity()));
    return co::Failed{"recording bridge worker spawn failed"};
  }
  // No lock is needed while the record is filled in, since no other thread can reach it before
  // install_recording.
  auto record = std::make_shared<RecordingRecord>();
  record->producer = std::move(plane->first);
  record->plane = plane->second;
  record->ingest = plane->second->record();
  record->membership = std::move(recording_owner);
  record->cell = std::make_shared<PhaseStateCell>();
  record->cell->attach_owner = std::move(attach_owner);
  record->path = sink->copy_artifact_path();
  record->cleanup_slot = handoff;
  core.at("artifact");

  if (!install_recording(*lane, record)) {
    // The lane moved on while the file was being made: finish the recording anyway.
    record->plane->sink_slot()->attach(std::move(sender));
    record->plane->resolve_attach();
    record->ingest->release_producer_in_order.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> l(record->mu);
      record->sink = std::move(sink);
      record->attached = true;
    }
    // The release that emptied the lane has already passed the stream to disposal, so only the
    // recording is left to hand over.
    core.hand_to_terminal_worker(lane, generation, record);
    return co::Superseded{};
  }

  // Weak references keep a pending deadline from holding an ended capture in memory; if one of
  // them is gone, the callback does nothing.
  std::weak_ptr<LifecycleCore> weak_core = core_;
  std::weak_ptr<SessionLane> weak_lane = lane;
  std::weak_ptr<RecordingRecord> weak_record = record;
  // Armed before the worker starts, because the job must carry the entry's number for the worker
  // to remove it.
  const uint64_t entry = core.watchdog->arm_callback_deadline(
      generation, saturating_add(core.now_ms(), core.policy.phase_deadline_ms), [weak_core, weak_lane, weak_record] {
        auto c = weak_core.lock();
        auto l = weak_lane.lock();
        auto r = weak_record.lock();
        if (c && l && r) c->attach_overrun(l, r);
      });

  // The job sits in a shared cell for two reasons: std::function needs a copyable callable, which
  // a job with unique_ptrs is not, and the job must survive a failed spawn. The exchange under the
  // mutex lets only one side run it.
  auto job_cell = std::make_shared<std::mutex>();
  auto job = std::make_shared<std::optional<AttachJob>>(
      AttachJob{core_, lane, record, record->plane, std::move(sink), std::move(sender), generation, entry});
  auto take_job = [job_cell, job]() -> std::optional<AttachJob> {
    std::lock_guard<std::mutex> l(*job_cell);
    return std::exchange(*job, std::nullopt);
  };
  if (!core.spawn_named("mic-attach-worker", [take_job] {
        if (auto j = take_job()) run_attach_worker(std::move(*j));
      })) {
    // Without a thread the attach runs here, so the wait below normally finds its result at once.
    if (auto j = take_job()) run_attach_worker(std::move(*j));
  }

  PhaseStateCell& cell = *record->cell;
  AttachResult result;
  std::string failure;
  {
    std::unique_lock<std::mutex> l(cell.mu);
    // The predicate covers a result that was set before the wait began. A timeout leaves the
    // result at kPending, which is not an error.
    cell.cv.wait_for(l, std::chrono::milliseconds(core.policy.attach_wait_ms),
                     [&] { return cell.attach != AttachResult::kPending; });
    result = cell.attach;
    failure = cell.attach_failure;
  }
  switch (result) {
    case AttachResult::kAttached:
      return co::Attached{std::move(*guard)};
    case AttachResult::kFailed:
      // The guard is not moved out, so returning here also releases the capture.
      return co::Failed{failure};
    case AttachResult::kPending:
    case AttachResult::kStopped:
      break;
  }
  // The caller still gets the guard: the capture is live and the worker may yet attach the sink.
  return co::AttachPending{std::move(*guard)};
}

// Follows construct_recording up to the publication, but with one owner and no artifact, plane or
// attach. The cleanup slot is never handed off, so retire_live gives its reservation back when the
// monitor is released.
MonitorOutcome RecordingLifecycle::construct_monitor(const std::string& monitor_id, StreamBuilder builder) {
  LifecycleCore& core = *core_;
  auto lane = core.get_or_create_lane(monitor_id);
  auto token = begin_lane_construction(*lane);
  if (!token) return mo::LaneBusy{};
  const uint64_t id = core.next_owner_id.fetch_add(1);
  auto admission = core.registry->admit_monitor(id, core.unhealthy());
  if (auto* refusal = std::get_if<AdmissionRefusal>(&admission)) {
    end_lane_construction(*lane);
    return mo::Refused{false, refusal_byte(*refusal)};
  }
  OwnerReservation owner = std::move(std::get<OwnerReservation>(admission));
  auto acquired = core.lease->acquire(false, id, core.policy.lease_wait_ms);
  if (auto* refusal = std::get_if<LeaseRefusal>(&acquired)) {
    owner.reset();
    end_lane_construction(*lane);
    return mo::Refused{true, static_cast<uint8_t>(*refusal)};
  }
  const uint64_t generation = std::get<uint64_t>(acquired);
  auto committed =
      build_and_commit(core, std::move(owner), generation, *token, reserve_cleanup_slot(), builder, false);
  token.reset();
  if (!committed) {
    if (end_lane_construction(*lane)) return mo::Superseded{};
    return mo::DisposedBeforeLive{};
  }
  auto guard = publish_construction(core, lane, std::move(committed));
  if (!guard) return mo::Superseded{};
  return mo::Live{std::move(*guard)};
}

void RecordingLifecycle::release_capture(const std::string& id) {
  // An unknown id gets a new lane that is released at once. A construction that comes later under
  // this id then finds it not Idle and returns without starting, so a stop that overtakes its
  // start still works.
  auto lane = core_->get_or_create_lane(id);
  core_->release_lane(*lane);
}

void RecordingLifecycle::release_capture_for_deletion(const std::string& id) {
  auto lane = core_->get_or_create_lane(id);
  core_->release_lane(*lane, true);
}

std::unique_ptr<PlaneProducer> RecordingLifecycle::take_plane_producer(const SessionLane& lane) {
  std::unique_ptr<PlaneProducer> producer;
  {
    auto& l = const_cast<SessionLane&>(lane);
    auto g = l.lock_state();
    auto* live = std::get_if<lane_state::Live>(&*g);
    if (live == nullptr || !live->recording) return nullptr;
    std::lock_guard<std::mutex> r(live->recording->mu);
    // The producer is handed out once. The flag tells later callers so, and they get null, as they
    // do when the lane holds no live recording.
    if (live->recording->producer_taken) return nullptr;
    live->recording->producer_taken = true;
    producer = std::move(live->recording->producer);
  }
  return producer;
}

MonoInstant RecordingLifecycle::now() const { return core_->clock->now(); }

Result<DeletionAnswer> RecordingLifecycle::request_recording_deletion(const std::string& id) {
  std::shared_ptr<SessionLane> lane;
  std::shared_ptr<TerminalOp> op;
  uint64_t epoch = 0;
  {
    auto g = core_->lock_lanes();
    // Uses find rather than get_or_create_lane, so that asking about an unknown id leaves no lane
    // behind.
    auto it = g->find(id);
    if (it == g->end()) return err(kUnknownSession);
    lane = it->second;
    auto t = lane->terminal.lock();
    if (t.poisoned()) fatal("terminal op lock poisoned");
    op = t->op;
    epoch = t->epoch;
  }
  // An op exists only after claim_capture_terminal has run for the lane, so a capture that is
  // still live gets this error.
  if (!op) return err(kNoTerminalOp);
  DeletionAnswer answer = deletion_answer::Pending{epoch};
  if (!is_recording_resolution_settled(*lane->resolution)) {
    auto m = op->lock();
    // The op's lock orders the request against the decision. A request that comes first is
    // recorded and answered Pending; one that comes after the decision is too late, unless an
    // earlier request was already recorded.
    if (!m->decision_taken) {
      m->deletion_requested = true;
    } else if (!m->deletion_requested) {
      answer = deletion_answer::TooLate{0};
    }
  }
  // Read after the request, since the recording may have settled meanwhile. A settled resolution
  // overrides the answer prepared above.
  auto settled = read_recording_resolution(*lane->resolution);
  if (!settled) return answer;
  if (settled->kind == TerminalKind::kCancelled && settled->deletion_verified) return DeletionAnswer(deletion_answer::AlreadyDeleted{});
  // TooLate carries 1 for a commit mark that is true, 0 for one that is false and 2 when there is
  // no mark.
  uint8_t commit = 2;
  if (settled->commit_mark) commit = *settled->commit_mark ? 1 : 0;
  return DeletionAnswer(deletion_answer::TooLate{commit});
}

// ---------------------------------------------------------------------------------
// Production wiring.

namespace {
Result<MadeRecording> made_from(Result<RecordingArtifact> artifact) {
  if (!artifact.ok()) return err(artifact.error());
  // Cloned before the pipeline is moved into the sink. If there is no clone, the sender stays
  // null, which construct_recording checks before it sends a prefix.
  auto sender = encoder::clone_encoder_sender(artifact->pipeline);
  std::unique_ptr<SampleSink> sample_sink;
  if (sender) sample_sink = encoder_sample_sink(std::move(*sender));
  auto sink = encoder::make_recording_sink(std::move(artifact->pipeline), std::move(artifact->identity));
  return MadeRecording{std::move(sink), std::move(sample_sink)};
}
}  // namespace

RecordingMaker default_recording_maker() {
  return [](CleanupHandBackSlot& hand_back, CleanupReservation slot, const encoder::EncoderConfig& config,
            const std::string& id, ThreadSpawner& spawner) -> Result<MadeRecording> {
    return made_from(create_recording_artifact(hand_back, std::move(slot), config, id, spawner));
  };
}

RecordingMaker recording_maker_in(std::filesystem::path folder) {
  // The folder is captured by value, so the maker can outlive the caller's path.
  return [folder](CleanupHandBackSlot& hand_back, CleanupReservation slot, const encoder::EncoderConfig& config,
                  const std::string& id, ThreadSpawner& spawner) -> Result<MadeRecording> {
    return made_from(create_recording_artifact_in(folder, hand_back, std::move(slot), config, id, spawner));
  };
}

std::shared_ptr<RecordingLifecycle> process_recording_lifecycle() {
  // Lives until the process exits; never torn down.
  static auto* lifecycle = new std::shared_ptr<RecordingLifecycle>(RecordingLifecycle::create(LifecycleDeps{}));
  return *lifecycle;
}

}  // namespace vr::mic
