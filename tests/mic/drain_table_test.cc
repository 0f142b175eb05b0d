// The drain's decision table: every combination of forwarding end, sink, cleanup slot,
// deletion request and identity check, and the resolution it settles.
#include <gtest/gtest.h>

#include <vector>

#include "mic/lifecycle_internal.h"
#include "mic/lifecycle_support.h"

namespace vr::mic {
namespace {

using namespace testing;
using messages::ArtifactRetention;

// The fake sink, job.path and the expected fates share this path, so a Present fate matches only
// if the drain reports it unchanged.
constexpr char kPath[] = "/rec/s-mic-0.webm";

// kNone leaves job.plane null, kJoined has ended before the drain starts, and kStuck has its
// worker thread held back by the spawner.
enum class PlaneKind { kNone, kJoined, kStuck };
// Apart from kNone, which builds no sink, and kGood, each kind changes one answer of TableSink:
// kNoIdentity the copied identity, kFinishError and kEmpty the finish result, and the two abort
// kinds what abort returns. A row therefore fails for a single reason.
enum class SinkKind { kNone, kNoIdentity, kGood, kFinishError, kEmpty, kAbortNothing, kAbortNoFingerprint };
enum class SlotKind { kNone, kReserved, kArmed, kReleased };

// Without a fingerprint the identity still names the path. The row whose abort returns such an
// identity expects the file to stay Present, although its checker would accept a deletion.
encoder::ArtifactIdentity identity(bool fingerprint) {
  encoder::ArtifactIdentity id{kPath, std::nullopt};
  if (fingerprint) id.fingerprint = encoder::ArtifactFingerprint{"dev:1:ino:2"};
  return id;
}

class TableSink final : public encoder::RecordingSink {
 public:
  explicit TableSink(SinkKind kind) : kind_(kind) {}
  encoder::PipelineResult finish() override {
    encoder::PipelineResult r;
    r.path = kPath;
    r.signal = messages::SignalSummary{4800, 4800, 0.5f};
    // Only this count changes for kEmpty: the signal summary and the 900 bytes stay, so that row
    // differs from the passing keep row by its zero timeline alone.
    r.timeline_samples = kind_ == SinkKind::kEmpty ? 0 : 4800;
    r.bytes_written = 900;
    if (kind_ == SinkKind::kFinishError) r.error = "Encoder thread panicked";
    return r;
  }
  std::optional<encoder::ArtifactIdentity> abort() override {
    if (kind_ == SinkKind::kAbortNothing) return std::nullopt;
    return identity(kind_ != SinkKind::kAbortNoFingerprint);
  }
  std::optional<std::string> copy_artifact_path() const override { return kPath; }
  std::optional<encoder::ArtifactIdentity> copy_artifact_identity() const override {
    if (kind_ == SinkKind::kNoIdentity) return std::nullopt;
    return identity(true);
  }

 private:
  SinkKind kind_;
};

// One flag answers both the deletion and the keep check. No file is touched, so a Deleted fate
// from this checker rests on the returned Status alone.
class TableChecker final : public ArtifactIdentityChecker {
 public:
  explicit TableChecker(bool refuse) : refuse_(refuse) {}
  Status delete_verified_artifact(const encoder::ArtifactIdentity&) const override {
    return refuse_ ? Status(err("identity changed")) : Status();
  }
  Status verify_kept_artifact(const encoder::ArtifactIdentity&) const override {
    return refuse_ ? Status(err("identity changed")) : Status();
  }

 private:
  bool refuse_;
};

// A plane whose worker has already forwarded `samples` and ended.
std::shared_ptr<ForwardingPlane> joined_plane(ThreadSpawner& spawner, size_t samples) {
  // Accepts every batch, so forwarding is never cut short by the receiving end.
  struct Discard final : SampleSink {
    bool send_samples(std::vector<float>) override { return true; }
  };
  auto made = create_recording_plane(spawner);
  auto [producer, plane] = std::move(*made);
  // The sink is attached and the attachment resolved before samples are pushed and the stop
  // requested, so the worker has somewhere to deliver them.
  plane->sink_slot()->attach(std::make_unique<Discard>());
  plane->resolve_attach();
  producer->push(std::vector<float>(samples, 0.25f));
  plane->record()->release_producer_in_order = true;
  plane->request_stop();
  // Joining here is what lets the table use a zero join wait. EXPECT is needed because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(plane->join_within(10'000));
  return plane;
}

struct Row {
  const char* name;
  PlaneKind plane;
  SinkKind sink;
  SlotKind slot;
  bool delete_requested;
  bool checker_refuses;
  // expected
  TerminalKind kind;
  ArtifactFate fate;
  std::optional<ArtifactRetention> retention;
  bool verified;
};

TEST_F(LifecycleFixture, DrainTable) {
  using F = ArtifactFate;
  const auto present = F(fate::Present{kPath});
  const auto deleted = F(fate::Deleted{});
  const auto nothing_made = F(fate::NotCreated{});
  // Unresolved with a path is expected when no sink is left but the slot is reserved or armed; the
  // pathless form below is for an abort that returned nothing, even though job.path is set.
  const auto maybe_file = F(fate::Unresolved{std::string(kPath)});
  const auto unknown = F(fate::Unresolved{});
  const auto meta = ArtifactRetention::kMetadataOnly;
  const auto in_flight = ArtifactRetention::kInFlightTask;
  using P = PlaneKind;
  using S = SinkKind;
  using L = SlotKind;
  const TerminalKind failed = TerminalKind::kFailed, cancelled = TerminalKind::kCancelled,
                     finalized = TerminalKind::kFinalized;
  // Neighbouring rows mostly differ in one input. Among the keep rows only a passed check
  // finalizes. A deletion is verified in two ways: the checker succeeds, or there is no sink and
  // the slot was released. The second also needs a joined plane, since the row with neither plane
  // nor sink fails despite its released slot.
  const std::vector<Row> rows = {
      {"forwarding did not end", P::kStuck, S::kGood, L::kArmed, false, false, failed, present, meta, false},
      {"no plane, no sink", P::kNone, S::kNone, L::kReleased, true, false, failed, nothing_made, meta, false},
      {"keep, sink without identity", P::kJoined, S::kNoIdentity, L::kArmed, false, false, failed, present, meta,
       false},
      {"keep, no sink, no slot", P::kJoined, S::kNone, L::kNone, false, false, failed, nothing_made, std::nullopt,
       false},
      {"keep, no sink, file made", P::kJoined, S::kNone, L::kArmed, false, false, failed, maybe_file, std::nullopt,
       false},
      {"keep, finish failed", P::kJoined, S::kFinishError, L::kArmed, false, false, failed, present, in_flight, false},
      {"keep, nothing encoded", P::kJoined, S::kEmpty, L::kArmed, false, false, failed, present, in_flight, false},
      {"keep, more encoded than forwarded", P::kJoined, S::kGood, L::kArmed, false, false, failed, present, in_flight,
       false},
      {"keep, check refused", P::kJoined, S::kGood, L::kArmed, false, true, failed, present, in_flight, false},
      {"keep, check passed", P::kJoined, S::kGood, L::kArmed, false, false, finalized, present, std::nullopt, false},
      {"delete, no sink, no slot", P::kJoined, S::kNone, L::kNone, true, false, failed, nothing_made, std::nullopt,
       false},
      {"delete, no sink, slot released", P::kJoined, S::kNone, L::kReleased, true, false, cancelled, deleted,
       std::nullopt, true},
      {"delete, no sink, slot reserved", P::kJoined, S::kNone, L::kReserved, true, false, failed, maybe_file,
       std::nullopt, false},
      {"delete, no sink, slot armed", P::kJoined, S::kNone, L::kArmed, true, false, failed, maybe_file, std::nullopt,
       false},
      {"delete, abort gave nothing", P::kJoined, S::kAbortNothing, L::kArmed, true, false, failed, unknown, in_flight,
       false},
      {"delete, abort gave no identity", P::kJoined, S::kAbortNoFingerprint, L::kArmed, true, false, failed, present,
       in_flight, false},
      {"delete, checker deleted", P::kJoined, S::kGood, L::kArmed, true, false, cancelled, deleted, std::nullopt,
       true},
      {"delete, checker refused", P::kJoined, S::kGood, L::kArmed, true, true, failed, present, in_flight, false},
  };
  // Each row creates its own lifecycle, so the owner count checked at the end belongs to that row
  // alone.
  for (const Row& row : rows) {
    LifecycleDeps deps;
    deps.lease = lease;
    deps.clock = clock;
    deps.spawner = spawner;
    deps.checker = std::make_shared<TableChecker>(row.checker_refuses);
    deps.start_watchdog_thread = false;
    LifecyclePolicy policy = test_policy();
    policy.join_wait_ms = 0;  // a joined plane has ended already
    deps.policy = policy;
    auto lc = RecordingLifecycle::create(deps);
    auto core = lc->core_for_test();

    TerminalJob job;
    job.core = core;
    job.key = "s-mic-0";
    job.resolution = std::make_shared<ResolutionSlot>(job.key);
    job.op = std::make_shared<TerminalOp>(5);
    job.generation = 9;
    job.permit = PublishPermit::grant();
    // std::get throws if admission returned anything but a reservation. The job then owns it, so
    // the final owner count shows whether the drain gave it back.
    job.membership = std::move(std::get<OwnerReservation>(core->registry->admit_monitor(77, false)));
    job.path = kPath;
    if (row.plane == P::kJoined) {
      // The row is picked by its name, so this string and the table entry must change together.
      // The sink reports 4800 encoded samples; forwarding 4799 leaves it one ahead, while 4800
      // matches.
      const bool short_of_encoded = std::string(row.name) == "keep, more encoded than forwarded";
      job.plane = joined_plane(*spawner, short_of_encoded ? 4799 : 4800);
    }
    if (row.plane == P::kStuck) {
      // A separate spawner keeps the hold away from the fixture's shared one, and the hold is
      // placed before the plane is created so that it catches the worker's start.
      auto stuck = std::make_shared<ScriptedSpawner>();
      stuck->hold("mic-fwd");
      job.plane = create_recording_plane(*stuck)->second;
    }
    if (row.sink != S::kNone) job.sink = std::make_unique<TableSink>(row.sink);
    if (row.slot != L::kNone) {
      // Every slot begins as a reservation; arming or releasing is a further step, and kReserved
      // stops here.
      job.cleanup_slot = reserve_cleanup_slot();
      if (row.slot == L::kArmed) arm_cleanup_slot(job.cleanup_slot);
      if (row.slot == L::kReleased) release_cleanup_reservation(*job.cleanup_slot);
    }
    if (row.delete_requested) job.op->lock()->deletion_requested = true;
    // The job is moved into the drain, so a shared reference to its resolution is kept for reading
    // the outcome.
    auto slot = job.resolution;

    drain_recording(std::move(job));

    auto r = read_recording_resolution(*slot);
    // A missing resolution ends the whole test here, because the checks below dereference it; the
    // other mismatches let the remaining rows run.
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->kind, row.kind) << row.name;
    EXPECT_EQ(r->fate, row.fate) << row.name;
    EXPECT_EQ(r->retention, row.retention) << row.name;
    EXPECT_EQ(r->deletion_verified, row.verified) << row.name;
    // The mark must hold a value in every row: a keep row expects an engaged false, not an empty
    // optional.
    EXPECT_EQ(r->commit_mark, std::optional<bool>(row.delete_requested)) << row.name;
    if (r->kind == TerminalKind::kCancelled) {
      EXPECT_TRUE(r->cancelled_flag) << row.name;
    }
    EXPECT_EQ(r->grants_deletion_authority(), row.kind == cancelled && row.verified) << row.name;
    // Metadata-only outcomes keep their parts and owner in quarantine; the rest give
    // the owner back.
    EXPECT_EQ(core->registry->owner_count(), row.retention == meta ? 1u : 0u) << row.name;
  }
}

// The slot is reserved but never armed and there is no sink, so the drain waits until the test
// clock has moved 34,999 + 1 = 35,000 ms.
TEST_F(LifecycleFixture, ADrainWaitingForAFileThatNeverComesGivesUpAtItsBound) {
  auto core = lifecycle->core_for_test();
  TerminalJob job;
  job.core = core;
  job.key = "s-mic-0";
  job.resolution = std::make_shared<ResolutionSlot>(job.key);
  job.op = std::make_shared<TerminalOp>(1);
  job.permit = PublishPermit::grant();
  job.membership = std::move(std::get<OwnerReservation>(core->registry->admit_monitor(1, false)));
  job.cleanup_slot = reserve_cleanup_slot();
  auto slot = job.resolution;
  // The drain blocks until the clock advances, so it needs its own thread. The job is captured by
  // reference and moved from there, so this thread must not touch it again.
  std::thread draining([&] { drain_recording(std::move(job)); });
  advance(34'999ms);
  // One millisecond before the bound nothing may be settled yet.
  EXPECT_FALSE(is_recording_resolution_settled(*slot));
  advance(1ms);
  // Joining first ensures the drain has returned before its results are read.
  draining.join();
  // Giving up also marks the registry as needing a restart, besides failing the recording.
  EXPECT_TRUE(lifecycle->registry().restart_required());
  EXPECT_EQ(read_recording_resolution(*slot)->kind, TerminalKind::kFailed);
}

}  // namespace
}  // namespace vr::mic
