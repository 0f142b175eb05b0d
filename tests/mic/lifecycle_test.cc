// The recording lifecycle on fresh instances: an injected clock, a spawner that
// refuses or holds named threads, fake streams, real recording files in a private
// folder, and the watchdog driven by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <thread>
#include <vector>

#include "mic/lifecycle.h"
#include "mic/lifecycle_internal.h"
#include "mic/lifecycle_support.h"

namespace vr::mic {
namespace {

using namespace testing;
namespace co = construct_outcome;
namespace fs = std::filesystem;

// A quiet sine, so the encoder gets a real signal. At 0.05 radians a sample it is about 382 Hz at
// 48,000 samples a second.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f * std::sin(static_cast<float>(i) * 0.05f);
  return v;
}

encoder::EncoderConfig config() { return encoder::recording_encoder_config(); }

struct Lifecycle : LifecycleFixture {
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();

  // A recording that went live, with `samples` pushed through its plane.
  std::optional<LiveCaptureGuard> live(const std::string& id, size_t samples = 48000) {
    // Runs on the calling thread, so the test points and the builder's work happen before a test
    // goes on.
    ConstructOutcome out = lifecycle->construct_recording(id, stream_builder(script), config());
    std::optional<LiveCaptureGuard> guard;
    // Both outcomes count as live, whether the attach is done or still under way. The guard is
    // moved out so that it outlives the local outcome.
    if (auto* a = std::get_if<co::Attached>(&out)) guard.emplace(std::move(a->guard));
    if (auto* p = std::get_if<co::AttachPending>(&out)) guard.emplace(std::move(p->guard));
    if (!guard) {
      ADD_FAILURE() << "not live: outcome " << out.index();
      return guard;
    }
    // The producer can be taken once per lane, so a test that uses this helper cannot take it
    // again.
    auto producer = lifecycle->take_plane_producer(*guard->lane());
    EXPECT_NE(producer, nullptr);
    if (producer && samples > 0) producer->push(tone(samples));
    return guard;
  }
  // Follows the name the real maker gives a file, so tests can look for it by id.
  fs::path file(const std::string& id) { return folder / (id + ".webm"); }
};

// Follows one recording from start to kept file, then checks that the lease, the owners and the
// threads all come out even.
TEST_F(Lifecycle, ARecordingGoesLiveIsDrainedAndKeptAndGivesEverythingBack) {
  spawner->refuse("mic-attach-worker");  // the attach then runs inline: Attached for certain
  auto guard = live("s-mic-0");
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->epoch(), 1u);
  EXPECT_EQ(lifecycle->registry().owner_count(), 3u);  // construct, attach side, recording
  EXPECT_EQ(lifecycle->take_plane_producer(*guard->lane()), nullptr) << "moved out once";
  // Starts the stream's teardown and the drain, which end on threads of their own; hence the waits
  // below.
  lifecycle->release_capture("s-mic-0");
  guard.reset();  // a second release changes nothing
  auto r = settled("s-mic-0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, TerminalKind::kFinalized);
  EXPECT_EQ(r->fate, ArtifactFate(fate::Present{file("s-mic-0").string()}));
  EXPECT_EQ(r->encoder->timeline_samples, 48000u);
  EXPECT_EQ(r->ingest->forwarded_samples, 48000u);
  // False marks a file that is kept; the deletion test below sees true for a cancelled recording.
  EXPECT_EQ(r->commit_mark, std::optional<bool>(false));
  EXPECT_TRUE(fs::exists(file("s-mic-0")));
  // A settled resolution does not say that the lease and the owners are back, so each is waited
  // for.
  EXPECT_TRUE(lease_idle());
  EXPECT_TRUE(owners_back_to(0));
  // One thread of each name and one shutdown show that the second release started nothing again.
  EXPECT_EQ(spawner->count("mic-terminal-worker"), 1);
  EXPECT_EQ(spawner->count("mic-stream-disposal"), 1);
  EXPECT_EQ(script->shutdowns.load(), 1);
  auto reply = to_mic_capture_resolution(*r);
  // 48,000 samples make one second at the recording rate.
  EXPECT_DOUBLE_EQ(reply.duration_secs, 1.0);
  // Epochs go on across recordings and monitors.
  auto m = lifecycle->construct_monitor("__mic_monitor__0", stream_builder(script));
  ASSERT_TRUE(std::holds_alternative<monitor_outcome::Live>(m));
  EXPECT_EQ(std::get<monitor_outcome::Live>(m).guard.epoch(), 2u);
}

// Where a stop lands decides the start's outcome; nothing is left behind either way.
TEST_F(Lifecycle, StopRacingTheConstructionAtEachPoint) {
  struct Case {
    const char* name;
    const char* point;  // where the stop lands ("" = during the build, "before" = before the start)
    // An index into the outcome's alternatives, so reordering that variant changes these numbers.
    size_t outcome;
    // Null where no disposal is expected, which also skips the shutdown check.
    const char* disposal_thread;
  };
  const std::vector<Case> cases = {
      {"before the start", "before", 3, nullptr},
      {"during the build", "", 2, "mic-construct-disposal"},
      {"after the commit", "committed", 2, "mic-stream-disposal"},
      {"after publication", "published", 2, "mic-stream-disposal"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case needs a new id, because a lane that is not idle refuses another construction.
    const std::string id = "race" + std::to_string(i) + "-mic-0";
    auto script_i = std::make_shared<StreamScript>();
    std::function<void()> during;
    if (std::string(c.point) == "before") lifecycle->release_capture(id);
    // Called by the stream builder, so the stop lands while the construction is waiting for its
    // stream.
    if (std::string(c.point).empty()) during = [&] { lifecycle->release_capture(id); };
    at_point([&](const std::string& p) {
      if (p == c.point) lifecycle->release_capture(id);
    });
    // The spawner counts over the whole test, and two cases share a thread name, so only the
    // increase tells: the last case goes from 1 to 2.
    const int disposals_before = c.disposal_thread ? spawner->count(c.disposal_thread) : 0;
    ConstructOutcome out = lifecycle->construct_recording(id, stream_builder(script_i, during), config());
    // The hook refers to locals of this round and is kept in the fixture, so it must go before
    // they do.
    at_point({});
    EXPECT_EQ(out.index(), c.outcome) << c.name;
    if (c.disposal_thread) {
      EXPECT_EQ(spawner->count(c.disposal_thread), disposals_before + 1) << c.name;
      // The shutdown runs on the disposal thread and may come after the construction has returned.
      EXPECT_TRUE(eventually([&] { return script_i->shutdowns.load() == 1; })) << c.name;
    }
    EXPECT_TRUE(lease_idle()) << c.name;
    EXPECT_TRUE(owners_back_to(0)) << c.name;
    EXPECT_FALSE(fs::exists(file(id))) << c.name;
  }
}

// Once the file is made there is a recording to drain, so a stop cannot simply drop the parts. The
// caller is told Superseded, and the resolution still has to settle.
TEST_F(Lifecycle, AStopAfterTheFileWasMadeStillDrainsTheRecording) {
  at_point([&](const std::string& p) {
    if (p == "artifact") lifecycle->release_capture("late-mic-0");
  });
  ConstructOutcome out = lifecycle->construct_recording("late-mic-0", stream_builder(script), config());
  at_point({});
  EXPECT_TRUE(std::holds_alternative<co::Superseded>(out));
  auto r = settled("late-mic-0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, TerminalKind::kFailed) << "no sample ever reached the encoder";
  EXPECT_TRUE(lease_idle());
  EXPECT_TRUE(owners_back_to(0));
}

TEST_F(Lifecycle, ALaneThatIsNotIdleRefusesAConstructionWithoutTouchingAnything) {
  // With the attach run inline, no other thread changes the owner count between the two readings.
  spawner->refuse("mic-attach-worker");
  auto guard = live("s-mic-0", 0);
  const size_t owners = lifecycle->registry().owner_count();
  EXPECT_TRUE(std::holds_alternative<co::StoppedBeforeStart>(
      lifecycle->construct_recording("s-mic-0", stream_builder(script), config())));
  EXPECT_EQ(lifecycle->registry().owner_count(), owners);
  // The first recording still holds the lease; the refused start took no generation.
  EXPECT_EQ(lease->state().holder.generation, 1u);
  // Monitors use the same lanes as recordings, so an id in use blocks them too.
  EXPECT_TRUE(std::holds_alternative<monitor_outcome::LaneBusy>(
      lifecycle->construct_monitor("s-mic-0", stream_builder(script))));
}

TEST_F(Lifecycle, AdmissionCountsOutstandingOwners) {
  struct Case {
    size_t outstanding;
    bool recording_admitted;
    bool monitor_admitted;
  };
  // A recording gets in with at most one owner outstanding and a monitor with at most two, so 2 is
  // the row where the answers differ.
  for (const Case c : {Case{0, true, true}, Case{1, true, true}, Case{2, false, true}, Case{3, false, false}}) {
    // Gives each case an empty registry. The lease is shared by all of them, so each round must
    // leave it idle.
    lifecycle = make(test_policy());
    auto& reg = lifecycle->registry();
    std::vector<OwnerReservation> held;
    for (size_t i = 0; i < c.outstanding; ++i) {
      // Ids from 1000 up stay away from the low ones the lifecycle gives its own owners.
      auto a = reg.admit_monitor(1000 + i, false);
      held.push_back(std::move(std::get<OwnerReservation>(a)));
    }
    auto rec = lifecycle->construct_recording("adm" + std::to_string(c.outstanding) + "-mic-0",
                                              stream_builder(script), config());
    EXPECT_EQ(!std::holds_alternative<co::Refused>(rec), c.recording_admitted) << c.outstanding;
    if (auto* r = std::get_if<co::Refused>(&rec)) {
      // Reason 0 stands for too many owners; the tests that latch a restart get 1.
      EXPECT_EQ(r->reason, 0);
    }
    lifecycle->release_capture("adm" + std::to_string(c.outstanding) + "-mic-0");
    // Assigning another alternative destroys the old outcome along with any guard in it.
    rec = co::Superseded{};
    ASSERT_TRUE(lease_idle());
    // The recording's own owners must be gone before the monitor is tried, or they would count
    // against it.
    ASSERT_TRUE(eventually([&] { return reg.owner_count() == c.outstanding; }));
    const std::string monitor = "__mic_monitor__" + std::to_string(c.outstanding);
    auto mon = lifecycle->construct_monitor(monitor, stream_builder(script));
    EXPECT_EQ(std::holds_alternative<monitor_outcome::Live>(mon), c.monitor_admitted) << c.outstanding;
    lifecycle->release_capture(monitor);
    ASSERT_TRUE(lease_idle());
  }
}

TEST_F(Lifecycle, AHungBuildFaultsTheLeaseAndLatchesRestart) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  // Keeps the builder blocked until the test sets go, so the construction sits in its build while
  // the clock moves.
  auto hang = [&] {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  // A placeholder that the thread overwrites; it is read only after the join.
  ConstructOutcome out = co::Superseded{};
  std::thread constructing([&] { out = lifecycle->construct_recording("hung-mic-0", stream_builder(script, hang), config()); });
  {
    std::unique_lock<std::mutex> l(mu);
    // If the clock moved before the build began, the deadline would count from a later instant and
    // not be up at 30,000 ms.
    cv.wait(l, [&] { return entered; });
  }
  // One millisecond short: 29,999 leaves the lease held, and the next 1 ms makes the 30,000 that
  // fault it.
  fire_after(29'999ms);
  EXPECT_EQ(lease->state().kind, DeviceLeaseStateKind::Held);
  fire_after(1ms);
  EXPECT_EQ(lease->state().kind, DeviceLeaseStateKind::Faulted);
  EXPECT_EQ(lease->state().failure, "Build watchdog fired");
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  constructing.join();
  // The build did return a stream, but a faulted lease refuses the commit, so the stream never
  // goes live.
  EXPECT_TRUE(std::holds_alternative<co::DisposedBeforeLive>(out));
  EXPECT_TRUE(eventually([&] { return script->shutdowns.load() == 1; })) << "the late stream is disposed";
  auto next = lifecycle->construct_recording("after-mic-0", stream_builder(script), config());
  ASSERT_TRUE(std::holds_alternative<co::Refused>(next));
  // Reason 1 is the refusal that calls for a restart, and it meets recordings and monitors alike.
  EXPECT_EQ(std::get<co::Refused>(next).reason, 1);
  auto mon = lifecycle->construct_monitor("__mic_monitor__9", stream_builder(script));
  ASSERT_TRUE(std::holds_alternative<monitor_outcome::Refused>(mon));
  EXPECT_EQ(std::get<monitor_outcome::Refused>(mon).reason, 1);
}

TEST_F(Lifecycle, BuilderFailuresEndBeforeLiveAndOnlyAnUnusableLayerLatches) {
  struct Case {
    const char* name;
    // The second argument of failed tells whether the audio layer can still be used. A usable one
    // lets the lease go idle; an unusable one or a thrown error faults it.
    StreamBuilder builder;
    DeviceLeaseStateKind lease_after;
  };
  const std::vector<Case> cases = {
      {"usable", [] { return StreamBuild::failed("No default input device available", true); },
       DeviceLeaseStateKind::Idle},
      {"unusable", [] { return StreamBuild::failed("server gone", false); }, DeviceLeaseStateKind::Faulted},
      {"fatal", []() -> StreamBuild { throw FatalInternalError("boom"); }, DeviceLeaseStateKind::Faulted},
  };
  for (const auto& c : cases) {
    // A fault is never left, so each case needs its own lease, set before make copies it into the
    // lifecycle.
    lease = std::make_shared<DeviceLease>(clock);
    lifecycle = make(test_policy());
    auto out = lifecycle->construct_recording("b-mic-0", c.builder, config());
    EXPECT_TRUE(std::holds_alternative<co::DisposedBeforeLive>(out)) << c.name;
    EXPECT_EQ(lease->state().kind, c.lease_after) << c.name;
    // Read without waiting: the owners are already given back when the construction returns.
    EXPECT_EQ(lifecycle->registry().owner_count(), 0u) << c.name;
  }
  // The lease left over is that of the last case, where the thrown error became this fixed text.
  EXPECT_EQ(lease->state().failure, "build panicked");
}

TEST_F(Lifecycle, AFailedFileCreationFailsTheStartAndAHandedBackFileLatchesRestart) {
  // This maker fails after handing back a file it could not remove, which is what latches the
  // restart.
  lifecycle = make(test_policy(), [](CleanupHandBackSlot& hb, CleanupReservation, const encoder::EncoderConfig&,
                                     const std::string&, ThreadSpawner&) -> Result<MadeRecording> {
    struct Left final : ArtifactCleanupRecord {
      fs::path file_path() const override { return "/x"; }
      std::optional<std::string> fingerprint() const override { return std::nullopt; }
      bool still_resolves() const override { return true; }
      bool retry_delete() override { return false; }
    };
    auto handle = hb.reserve();
    handle->hand_back(std::make_unique<Left>());
    return err("could not capture a strong file identity");
  });
  auto out = lifecycle->construct_recording("f-mic-0", stream_builder(script), config());
  ASSERT_TRUE(std::holds_alternative<co::Failed>(out));
  // The maker's error text reaches the caller unchanged.
  EXPECT_EQ(std::get<co::Failed>(out).text, "could not capture a strong file identity");
  EXPECT_TRUE(lease_idle()) << "the stream is torn down";
  EXPECT_TRUE(lifecycle->registry().restart_required());
  EXPECT_EQ(lifecycle->registry().quarantined_count(), 1u);
  auto next = lifecycle->construct_monitor("__mic_monitor__0", stream_builder(script));
  // The lease is idle and could be had, so the refusal comes from the registry's latch.
  EXPECT_EQ(std::get<monitor_outcome::Refused>(next).reason, 1);
}

TEST_F(Lifecycle, AForwardingThreadThatCannotStartFailsTheStart) {
  spawner->refuse("mic-fwd");
  auto out = lifecycle->construct_recording("p-mic-0", stream_builder(script), config());
  ASSERT_TRUE(std::holds_alternative<co::Failed>(out));
  // A fixed text takes the place of the spawner's own "refused by the test".
  EXPECT_EQ(std::get<co::Failed>(out).text, "recording bridge worker spawn failed");
  EXPECT_TRUE(lifecycle->registry().restart_required());
}

TEST_F(Lifecycle, DeletionBeforeTheDecisionDeletesAndAfterItIsTooLate) {
  // Makes the attach run inline. With it still pending, the release would start the capture waiter
  // and no terminal worker would be there to hold.
  spawner->refuse("mic-attach-worker");
  // Before: the request lands while the drain is held back.
  spawner->hold("mic-terminal-worker");
  auto g1 = live("d-mic-0");
  lifecycle->release_capture("d-mic-0");
  auto pending = lifecycle->request_recording_deletion("d-mic-0");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(std::get<deletion_answer::Pending>(*pending).epoch, 1u);
  // Asking again while the first request is pending gives the same answer.
  EXPECT_TRUE(std::holds_alternative<deletion_answer::Pending>(*lifecycle->request_recording_deletion("d-mic-0")));
  // Runs the drain and joins it, so the decision is made with the request already in place.
  spawner->run_held("mic-terminal-worker");
  auto r = settled("d-mic-0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, TerminalKind::kCancelled);
  EXPECT_TRUE(r->grants_deletion_authority());
  EXPECT_EQ(r->commit_mark, std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(file("d-mic-0")));
  EXPECT_TRUE(std::holds_alternative<deletion_answer::AlreadyDeleted>(*lifecycle->request_recording_deletion("d-mic-0")));

  // After: the request lands once the drain has decided to keep the file.
  ASSERT_TRUE(owners_back_to(0));
  // Filled in by the hook. It stays empty if the drain never passes the point, which the assertion
  // below catches.
  std::optional<Result<DeletionAnswer>> late;
  at_point([&](const std::string& p) {
    // The request comes from inside the drain, just after it has decided, so no timing is left to
    // chance.
    if (p == "decided") late.emplace(lifecycle->request_recording_deletion("d-mic-1"));
  });
  auto g2 = live("d-mic-1");
  lifecycle->release_capture("d-mic-1");
  spawner->run_held("mic-terminal-worker");
  // The hook refers to the local above, so it is cleared once it has served.
  at_point({});
  ASSERT_TRUE(late && late->ok());
  EXPECT_EQ(std::get<deletion_answer::TooLate>(**late).commit, 0);
  r = settled("d-mic-1");
  EXPECT_EQ(r->kind, TerminalKind::kFinalized);
  EXPECT_TRUE(fs::exists(file("d-mic-1")));
  // The answer after settling matches the one given in the middle of the drain.
  EXPECT_EQ(std::get<deletion_answer::TooLate>(*lifecycle->request_recording_deletion("d-mic-1")).commit, 0);

  // Two different errors: no lane has this id, whereas the release below makes a lane that never
  // had a recording.
  EXPECT_EQ(lifecycle->request_recording_deletion("nobody-mic-0").error(), "unknown session");
  lifecycle->release_capture("never-mic-0");
  EXPECT_EQ(lifecycle->request_recording_deletion("never-mic-0").error(), "session has no active terminal op");
}

TEST_F(Lifecycle, AReleaseForDeletionDeletesEvenWhenTheDrainDecidesFirst) {
  spawner->refuse("mic-attach-worker");
  spawner->hold("mic-terminal-worker");
  // The plain release is the control: the same order of steps keeps the file there and deletes it
  // when the release asked for deletion.
  for (bool for_deletion : {false, true}) {
    const std::string id = for_deletion ? "del-mic-1" : "del-mic-0";
    auto guard = live(id);
    if (for_deletion) {
      // The wish to delete is recorded with the release, so the drain finds it without a separate
      // request.
      lifecycle->release_capture_for_deletion(id);
    } else {
      lifecycle->release_capture(id);
    }
    spawner->run_held("mic-terminal-worker");  // the drain decides before any request lands
    auto answer = lifecycle->request_recording_deletion(id);
    auto r = settled(id);
    ASSERT_TRUE(r && answer.ok());
    if (for_deletion) {
      EXPECT_TRUE(std::holds_alternative<deletion_answer::AlreadyDeleted>(*answer));
      EXPECT_TRUE(r->grants_deletion_authority());
      EXPECT_FALSE(fs::exists(file(id)));
    } else {
      EXPECT_EQ(std::get<deletion_answer::TooLate>(*answer).commit, 0);
      EXPECT_EQ(r->kind, TerminalKind::kFinalized);
    }
    // The next round needs both back, since the test policy waits 0 ms for the lease and three
    // leftover owners would refuse a recording.
    ASSERT_TRUE(owners_back_to(0));
    ASSERT_TRUE(lease_idle());
  }
}

TEST_F(Lifecycle, ATerminalWorkerThatCannotStartStillSettlesTheRecording) {
  spawner->refuse("mic-attach-worker");
  spawner->refuse("mic-terminal-worker");
  auto guard = live("t-mic-0");
  lifecycle->release_capture("t-mic-0");
  // The short guard suits a resolution that is settled by the release itself and not by a thread.
  auto r = settled("t-mic-0", 1s);
  ASSERT_TRUE(r) << "settled at once, not left resolving";
  EXPECT_EQ(r->kind, TerminalKind::kFailed);
  // No drain ran, so nothing is claimed about the file: its fate is open, no retention is given
  // and deletion is not verified.
  EXPECT_EQ(r->fate, ArtifactFate(fate::Unresolved{}));
  EXPECT_EQ(r->retention, std::nullopt);
  EXPECT_FALSE(r->deletion_verified);
  EXPECT_TRUE(owners_back_to(0)) << "the recording's owner is given back";
}

TEST_F(Lifecycle, AStopBeforeTheAttachHandsThePartsToTheCaptureWaiter) {
  LifecyclePolicy p = test_policy();
  // With no wait and the worker held, the construction returns AttachPending every time.
  p.attach_wait_ms = 0;
  lifecycle = make(p);
  spawner->hold("mic-attach-worker");
  auto out = lifecycle->construct_recording("w-mic-0", stream_builder(script), config());
  ASSERT_TRUE(std::holds_alternative<co::AttachPending>(out));
  auto& guard = std::get<co::AttachPending>(out).guard;
  // The samples enter the plane, but with no attach there is no encoder to take them.
  lifecycle->take_plane_producer(*guard.lane())->push(tone(9600));
  lifecycle->release_capture("w-mic-0");
  EXPECT_EQ(spawner->count("mic-capture-waiter"), 1);
  // The parts are still with the attach worker, so there is nothing to drain yet and no terminal
  // worker starts.
  EXPECT_EQ(spawner->count("mic-terminal-worker"), 0);
  spawner->run_held("mic-attach-worker");  // finds the capture ended and hands its parts over
  auto r = settled("w-mic-0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, TerminalKind::kFailed) << "the samples never reached an encoder";
  EXPECT_TRUE(owners_back_to(0));
}

TEST_F(Lifecycle, AnAttachThatNeverCompletesIsOverrunAndTheWaiterGivesUpWithinItsBound) {
  LifecyclePolicy p = test_policy();
  p.attach_wait_ms = 0;
  lifecycle = make(p);
  spawner->hold("mic-attach-worker");
  auto out = lifecycle->construct_recording("o-mic-0", stream_builder(script), config());
  ASSERT_TRUE(std::holds_alternative<co::AttachPending>(out));
  // Moves the clock and runs one watchdog cycle by hand; the fixture starts no watchdog thread.
  fire_after(30'000ms);  // the Attach deadline: the capture is retired
  // The test never released this capture, so the sweep did it.
  EXPECT_TRUE(std::holds_alternative<lane_state::Released>(*lane("o-mic-0")->lock_state()));
  EXPECT_EQ(spawner->count("mic-capture-waiter"), 1);
  // Owner ids are given in order: construct 1, attach side 2, recording 3.
  EXPECT_EQ(lifecycle->registry().kind_of(2), OwnerKind::kQuarantined) << "the attach side's owner";
  EXPECT_FALSE(is_recording_resolution_settled(*lane("o-mic-0")->resolution));
  // Only the clock moves here, without a sweep, so it is the waiter that notices its bound and
  // settles.
  advance(35'000ms);  // the waiter's bound
  auto r = settled("o-mic-0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, TerminalKind::kFailed);
  EXPECT_TRUE(lifecycle->registry().restart_required()) << "the process reports that it needs a restart";
  // The attach worker finally runs: its parts are parked, nothing is drained twice.
  spawner->run_held("mic-attach-worker");
  EXPECT_EQ(lifecycle->registry().kind_of(2), OwnerKind::kQuarantined);
  // Still one: parking the late parts adds no second owner to the quarantine.
  EXPECT_EQ(lifecycle->registry().quarantined_count(), 1u);
}

// A sink whose finish waits at a gate (and can move the clock first).
struct Gate {
  // Guards the two flags. The hook is read without it, so it must be set before the lifecycle uses
  // the gate.
  std::mutex mu;
  std::condition_variable cv;
  // Never closed again, so each case makes its own gate.
  bool open = false;
  bool finishing = false;
  std::function<void()> on_finish;
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// Wraps a real sink and holds back its finish alone; the other calls go straight through, so the
// file and its identity stay real.
class GatedSink final : public encoder::RecordingSink {
 public:
  GatedSink(std::unique_ptr<encoder::RecordingSink> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  encoder::PipelineResult finish() override {
    // Runs before the mutex is taken, so the hook can do its work without blocking the test.
    if (gate_->on_finish) gate_->on_finish();
    std::unique_lock<std::mutex> l(gate_->mu);
    gate_->finishing = true;
    // Wakes the test that waits for finishing. The same condition variable later carries the
    // release the other way.
    gate_->cv.notify_all();
    gate_->cv.wait(l, [&] { return gate_->open; });
    // Lets go of the mutex so that the real finish, which may take a while, runs without it.
    l.unlock();
    return inner_->finish();
  }
  std::optional<encoder::ArtifactIdentity> abort() override { return inner_->abort(); }
  std::optional<std::string> copy_artifact_path() const override { return inner_->copy_artifact_path(); }
  std::optional<encoder::ArtifactIdentity> copy_artifact_identity() const override {
    return inner_->copy_artifact_identity();
  }

 private:
  std::unique_ptr<encoder::RecordingSink> inner_;
  std::shared_ptr<Gate> gate_;
};

// Uses the real maker and puts the gate round the sink it made. A failed make is passed on as it
// is.
RecordingMaker gated_maker(const fs::path& folder, std::shared_ptr<Gate> gate) {
  auto base = recording_maker_in(folder);
  return [base, gate](CleanupHandBackSlot& hb, CleanupReservation slot, const encoder::EncoderConfig& c,
                      const std::string& id, ThreadSpawner& sp) -> Result<MadeRecording> {
    auto made = base(hb, std::move(slot), c, id, sp);
    if (made.ok()) made->sink = std::make_unique<GatedSink>(std::move(made->sink), gate);
    return made;
  };
}

TEST_F(Lifecycle, AFinalizerPastItsDeadlineLatchesRestartButStillSettles) {
  // The finish overruns while a sweep runs, or returns late before any sweep.
  for (bool swept : {true, false}) {
    auto gate = std::make_shared<Gate>();
    // The clock jumps inside the finish and no sweep follows, so the latch must come from the
    // check made when the finish returns.
    if (!swept) gate->on_finish = [&] { advance(30'000ms); };
    lifecycle = make(test_policy(), gated_maker(folder.path(), gate));
    spawner->refuse("mic-attach-worker");
    auto guard = live("fin-mic-0");
    lifecycle->release_capture("fin-mic-0");
    if (swept) {
      ASSERT_TRUE(lease_idle());  // the stream's teardown is done and its deadline gone
      {
        std::unique_lock<std::mutex> l(gate->mu);
        // Makes sure the finish has begun, and its deadline with it, before the clock is moved
        // past it.
        gate->cv.wait(l, [&] { return gate->finishing; });
      }
      fire_after(30'000ms);
      EXPECT_TRUE(lifecycle->registry().restart_required());
      EXPECT_FALSE(is_recording_resolution_settled(*lane("fin-mic-0")->resolution)) << "still waits for the finish";
    }
    gate->release();
    auto r = settled("fin-mic-0");
    ASSERT_TRUE(r);
    // Being late costs the process its health, not the recording its file: the result is still
    // finalized.
    EXPECT_EQ(r->kind, TerminalKind::kFinalized) << swept;
    EXPECT_TRUE(lifecycle->registry().restart_required()) << swept;
    // Both rounds use the same id, so the kept file must go before the second one makes its own.
    fs::remove(file("fin-mic-0"));
  }
}

TEST_F(Lifecycle, StreamTeardownFailuresLatchTheLease) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    bool throws;
    bool refuse_spawn;
    // The text the lease should keep: the stream's own words for a returned error, fixed texts for
    // a thrown one or a thread that cannot start.
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"error", "device vanished", false, false, "device vanished"},
      {"fatal", std::nullopt, true, false, "shutdown panicked"},
      {"no thread", std::nullopt, false, true, "disposal worker spawn failed"},
  };
  for (const auto& c : cases) {
    lease = std::make_shared<DeviceLease>(clock);
    // New for each case, so a refused name does not carry over. It must be set before make, which
    // copies the pointer.
    spawner = std::make_shared<ScriptedSpawner>();
    lifecycle = make(test_policy());
    // Works after make because the lifecycle shares this spawner.
    if (c.refuse_spawn) spawner->refuse("mic-stream-disposal");
    auto s = std::make_shared<StreamScript>();
    s->error = c.error;
    s->throws = c.throws;
    auto m = lifecycle->construct_monitor("__mic_monitor__0", stream_builder(s));
    ASSERT_TRUE(std::holds_alternative<monitor_outcome::Live>(m)) << c.name;
    lifecycle->release_capture("__mic_monitor__0");
    EXPECT_TRUE(eventually([&] { return lease->state().kind == DeviceLeaseStateKind::Faulted; })) << c.name;
    EXPECT_EQ(lease->state().failure, c.failure) << c.name;
    auto next = lifecycle->construct_monitor("__mic_monitor__1", stream_builder(s));
    EXPECT_EQ(std::get<monitor_outcome::Refused>(next).reason, 1) << c.name;
  }
}

TEST_F(Lifecycle, ADisposalThatOverrunsItsJoinDeadlineFaultsTheLease) {
  spawner->hold("mic-stream-disposal");
  auto m = lifecycle->construct_monitor("__mic_monitor__0", stream_builder(script));
  ASSERT_TRUE(std::holds_alternative<monitor_outcome::Live>(m));
  lifecycle->release_capture("__mic_monitor__0");
  // The held job has not run, so the teardown has begun and cannot end.
  EXPECT_EQ(lease->state().kind, DeviceLeaseStateKind::TearingDown);
  // The join deadline is 5,000 ms, far shorter than the 30,000 ms given to a build or an attach.
  fire_after(5'000ms);
  EXPECT_EQ(lease->state().failure, "Join watchdog fired");
  // The shutdown now succeeds, but its end counts only for a lease in teardown, and this one is
  // already faulted.
  spawner->run_held("mic-stream-disposal");
  EXPECT_EQ(lease->state().kind, DeviceLeaseStateKind::Faulted) << "a fault is never left";
}

TEST_F(Lifecycle, AStalledOrStoppedWatchdogRefusesConstructions) {
  // Counted from the lifecycle's creation: 5,000 ms without a beat still passes, 5,001 does not.
  advance(5'000ms);
  EXPECT_FALSE(lifecycle->check_watchdog_health_unhealthy()) << "at the stale limit it still counts as beating";
  advance(1ms);
  EXPECT_TRUE(lifecycle->check_watchdog_health_unhealthy());
  // One cycle beats at the clock's present instant, which is enough to be healthy again.
  lifecycle->watchdog().run_cycle();
  EXPECT_FALSE(lifecycle->check_watchdog_health_unhealthy());
  // The clock does not move after the last beat, so the refusal below is due to the stop and not
  // to a stale heartbeat.
  lifecycle->watchdog().shut_down();
  auto out = lifecycle->construct_recording("h-mic-0", stream_builder(script), config());
  ASSERT_TRUE(std::holds_alternative<co::Refused>(out));
  EXPECT_EQ(std::get<co::Refused>(out).reason, 1);
  // Tells this refusal apart from one given by the lease, which is idle here.
  EXPECT_FALSE(std::get<co::Refused>(out).from_lease);
}

TEST_F(Lifecycle, TheWatchdogThreadBeatsAndSweeps) {
  // Built without the fixture's make, which turns the watchdog thread off.
  LifecycleDeps deps;
  deps.lease = lease;
  deps.clock = clock;
  deps.spawner = spawner;
  LifecyclePolicy p;
  // The interval passes in real time: beats come in although the manual clock stands still.
  p.watchdog_interval_ms = 1;
  deps.policy = p;
  auto real = RecordingLifecycle::create(deps);
  EXPECT_TRUE(eventually([&] { return real->watchdog().heartbeat_count() > 2; }));
  EXPECT_FALSE(real->check_watchdog_health_unhealthy());
  real.reset();  // joins "mic-watchdog"
}

}  // namespace
}  // namespace vr::mic
