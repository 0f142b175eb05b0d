#pragma once
// The lifecycle's inner records, shared by the construction (lifecycle.cc) and the
// worker threads (lifecycle_workers.cc). Not for use outside src/mic.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "mic/lifecycle.h"
#include "platform/fatal.h"

namespace vr::mic {

struct ConstructionToken {
  std::atomic<bool> stop{false};
};

// Whether a stopped recording keeps or deletes its file: one race with one winner.
struct TerminalOp {
  explicit TerminalOp(uint64_t op_id) : id(op_id) {}
  struct Marks {
    bool decision_taken = false;
    bool deletion_requested = false;
  };
  const uint64_t id;
  PoisonMutex<Marks> marks;
  PoisonMutex<Marks>::Guard lock() {
    auto g = marks.lock();
    if (g.poisoned()) fatal("terminal op lock poisoned");
    return g;
  }
};

// The attach side's parts, handed to the drain when the capture ended before (or
// while) they were attached.
struct PhaseState {
  std::shared_ptr<ForwardingPlane> plane;
  std::unique_ptr<encoder::RecordingSink> sink;
  bool failed_by_fatal = false;
};

enum class AttachResult { kPending, kAttached, kFailed, kStopped };

// One per recording: the attach side's phase state (published once), its owner
// reservation, and the attach outcome the construction waits on.
struct PhaseStateCell {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PhaseState> state;
  bool published = false;
  bool handed_over = false;
  bool closed = false;  // the waiter gave up: a late publication is refused
  OwnerReservation attach_owner;
  AttachResult attach = AttachResult::kPending;
  std::string attach_failure;

  // Stores the state once and wakes the waiters; false (the state handed back) when a
  // state was stored before or the cell was closed.
  bool publish(PhaseState& s);
  OwnerReservation take_attach_owner();
  void resolve_attach(AttachResult r, std::string failure = {});
};

// The live recording's record, installed into its lane after the artifact exists.
struct RecordingRecord {
  std::mutex mu;
  std::unique_ptr<PlaneProducer> producer;  // pending for the controller
  bool producer_taken = false;
  std::shared_ptr<ForwardingPlane> plane;
  std::shared_ptr<IngestRecord> ingest;
  std::unique_ptr<encoder::RecordingSink> sink;  // stored by the attach
  bool attached = false;
  bool release_mark = false;
  std::atomic<int> overrun_mark{0};
  bool dormant_terminal = true;  // taken once, at the terminal hand-off
  OwnerReservation membership;   // the recording's owner, kept until the drain ends
  std::shared_ptr<PhaseStateCell> cell;
  std::optional<std::string> path;
  std::shared_ptr<CleanupSlot> cleanup_slot;
};

// A construction that went live: its stream and what came with it.
struct CommittedCapture {
  uint64_t epoch = 0;
  OwnerReservation construct_owner;
  std::shared_ptr<CleanupSlot> cleanup_slot;
  std::unique_ptr<CaptureStream> stream;
  bool recording = false;
  std::shared_ptr<DisposalOutcome> outcome;
};

namespace lane_state {
struct Idle {};
struct Constructing {
  std::shared_ptr<ConstructionToken> token;
};
struct Live {
  std::unique_ptr<CommittedCapture> committed;
  bool handoff_pending = true;
  std::shared_ptr<RecordingRecord> recording;
};
struct Released {};
}  // namespace lane_state
using LaneState = std::variant<lane_state::Idle, lane_state::Constructing, lane_state::Live, lane_state::Released>;

struct SessionLane {
  explicit SessionLane(std::string k) : key(std::move(k)), resolution(std::make_shared<ResolutionSlot>(key)) {}
  const std::string key;
  const std::shared_ptr<ResolutionSlot> resolution;
  struct Terminal {
    std::shared_ptr<TerminalOp> op;
    uint64_t epoch = 0;
  };
  PoisonMutex<Terminal> terminal;
  bool terminal_claimed = false;  // under the lanes lock
  PoisonMutex<LaneState> state;

  PoisonMutex<LaneState>::Guard lock_state() {
    auto g = state.lock();
    if (g.poisoned()) fatal("lane state lock poisoned");
    return g;
  }
};

// What the drain works on; moved whole into the thread that runs it. Released while
// it still holds its permit and membership, it settles a failed resolution.
struct TerminalJob {
  std::shared_ptr<LifecycleCore> core;
  std::string key;
  std::shared_ptr<ResolutionSlot> resolution;
  std::shared_ptr<TerminalOp> op;
  uint64_t generation = 0;
  std::shared_ptr<ForwardingPlane> plane;
  std::unique_ptr<encoder::RecordingSink> sink;
  std::optional<std::string> path;
  std::shared_ptr<CleanupSlot> cleanup_slot;
  PublishPermit permit;
  OwnerReservation membership;
  std::optional<IngestSnapshot> ingest;
  uint64_t handed_ms = 0;
  // The capture stream's teardown: it hands the recording its last samples, so the
  // forwarding is stopped only after it (or after the join wait).
  std::shared_ptr<DisposalOutcome> stream_teardown;  // clock reading at the hand-off; the drain's waits count from it

  TerminalJob() = default;
  TerminalJob(TerminalJob&&) = default;
  TerminalJob& operator=(TerminalJob&&) = default;
  ~TerminalJob();
};

struct LifecycleCore : std::enable_shared_from_this<LifecycleCore> {
  std::shared_ptr<DeviceLease> lease;
  std::shared_ptr<OwnerRegistry> registry;
  std::shared_ptr<const ElapsedClock> clock;
  std::shared_ptr<LifecycleWatchdog> watchdog;
  std::shared_ptr<const ArtifactIdentityChecker> checker;
  std::shared_ptr<ThreadSpawner> spawner;
  LifecyclePolicy policy;
  RecordingMaker make_recording;
  PlaneSettings plane_settings;
  std::function<void(const std::string&)> test_point;
  void at(const char* point) {
    if (test_point) test_point(point);
  }
  std::atomic<uint64_t> next_owner_id{1};
  std::atomic<uint64_t> next_op_id{1};
  PoisonMutex<std::map<std::string, std::shared_ptr<SessionLane>>> lanes;

  uint64_t now_ms() const { return clock->read_elapsed_ms(); }
  PoisonMutex<std::map<std::string, std::shared_ptr<SessionLane>>>::Guard lock_lanes();
  std::shared_ptr<SessionLane> get_or_create_lane(const std::string& key);
  std::shared_ptr<SessionLane> find_lane(const std::string& key);
  // Starts a detached worker; false when the thread could not be started.
  bool spawn_named(const std::string& name, std::function<void()> job);

  bool unhealthy();
  // `for_deletion`: the recording is released to be deleted; its terminal op carries
  // the deletion request from the start, so the drain cannot decide to keep it first.
  void release_lane(SessionLane& lane, bool for_deletion = false);
  void retire_live(SessionLane& lane, lane_state::Live live, bool for_deletion = false);
  void hand_to_terminal_worker(const std::shared_ptr<SessionLane>& lane, uint64_t generation,
                               const std::shared_ptr<RecordingRecord>& record,
                               std::shared_ptr<DisposalOutcome> stream_teardown = nullptr,
                               bool for_deletion = false);
  void claim_capture_terminal(SessionLane& lane, std::shared_ptr<TerminalOp> op, uint64_t epoch);
  void start_stream_disposal(std::shared_ptr<DisposalOutcome> outcome, std::unique_ptr<CaptureStream> stream,
                             uint64_t generation, OwnerReservation owner);
  void start_construct_disposal(std::shared_ptr<DisposalOutcome> outcome, uint64_t generation,
                                std::unique_ptr<CaptureStream> stream, OwnerReservation owner);
  void attach_overrun(const std::shared_ptr<SessionLane>& lane, const std::shared_ptr<RecordingRecord>& record);
};

// The drain: stops the forwarding, keeps or deletes the file, settles the resolution.
void drain_recording(TerminalJob job);
// Settles a failed resolution for a job that cannot be drained (nothing kept
// unverified) and releases its parts.
void settle_undrained(TerminalJob& job);

}  // namespace vr::mic
