/*
 * Drives system-audio captures from start to their single terminal record, and checks what a new
 * process may clean up after an earlier one. Capture joins an audio state to a scripted loopback,
 * a scripted lock and recording channels: a start blocks until the worker is ready or has failed,
 * packets flow through worker and encoder, and a stop returns the committed record. Lower-level
 * tests call the cleanup wait and the resolution directly, with jobs they hold and release
 * themselves. Results are checked in returned values, channel messages, log lines on stderr and
 * quarantine counts. Settings and start-up lock results must be in place before the state is
 * created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_fixture.h"
#include "audio/capture_cleanup.h"
#include "audio/capture_commands.h"
#include "audio/capture_start.h"
#include "audio/successor.h"
#include "fakes/fake_loopback.h"
#include "fakes/recording_channel.h"
#include "lib/dispatcher_test_support.h"
#include "messages/json.h"
#include "platform/temp_folder.h"

namespace vr::audio {
namespace {

using loopback::fake::f32_packet;
using loopback::fake::FakeLoopback;
using messages::LossReason;
using messages::StartCaptureResult;
using messages::StopCaptureResult;
using messages::TerminalDisposition;
using messages::TerminalRecord;
using testing::ScriptedLock;
using testing_support::TempFolder;
using namespace std::chrono_literals;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A system-audio state in a private folder, over the scripted loopback. The clock is
// manual unless a test needs real deadlines to pass.
struct Capture {
  TempFolder folder;
  std::shared_ptr<ScriptedLock> lock = std::make_shared<ScriptedLock>();
  // Stands still unless a test advances it, so slow machines cannot make a deadline pass by
  // accident.
  ManualClock manual;
  // Read only by make(), so a test that wants real time must set this first.
  bool real_clock = false;
  // Handed over by make(); a change made after that call does not go through this fixture.
  AudioTimings timings;
  // The state receives a raw pointer to this and to the manual clock. Both are declared before the
  // state, so they are destroyed after it.
  RecordingSpawner spawner;
  std::shared_ptr<FakeLoopback> fake = FakeLoopback::create();
  std::shared_ptr<ipc::fake::RecordingChannel> level = std::make_shared<ipc::fake::RecordingChannel>();
  std::shared_ptr<ipc::fake::RecordingChannel> truth = std::make_shared<ipc::fake::RecordingChannel>();
  std::shared_ptr<StartCaptureDeps> deps = std::make_shared<StartCaptureDeps>();
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  // Default-constructed until make() fills it; start, stop and the helpers that read it need that
  // call first.
  AudioState state;

  // Builds the state from the current settings. Creating it already tries the process lock, so
  // results scripted for that first attempt have to be pushed before this call, and results for
  // later attempts must follow them in the queue.
  void make() {
    AudioStateOptions o;
    // Copied into both lambdas, so neither depends on this local after make() returns.
    const std::filesystem::path dir = folder.path();
    o.temp_folder = [dir] { return std::variant<std::filesystem::path, LockIoFailure>(dir); };
    deps->temp_folder = [dir] { return Result<std::filesystem::path>(dir); };
    deps->enumerator_factory = fake->factory();
    o.lock_primitive = lock;
    o.environment.clock = real_clock ? &system_monotonic_clock() : &manual;
    o.environment.spawner = &spawner;
    o.environment.timings = timings;
    state = create_audio_state(std::move(o));
  }
  // Blocks the test thread until the asynchronous start has finished, so the caller gets either a
  // ready capture or its final failure. Every start made here shares the same two channels, whose
  // messages therefore add up across captures.
  Result<StartCaptureResult> start(const std::string& id = "c1", const std::string& session = "s1") {
    return runtime.block_on(start_capture(runtime, state, id, session, level, truth, deps));
  }
  // Without an epoch the request id alone selects the capture; with one, both have to match or the
  // reply is stale.
  Result<StopCaptureResult> stop(const std::string& id, std::optional<uint64_t> epoch) {
    return stop_capture(state, messages::StopCaptureArgs{id, epoch});
  }
  // Plays `seconds` of a stereo tone in 10 ms packets, stamped now; returns the stamp.
  uint64_t play(double seconds, float v = 0.3f) {
    // Taken once, so the packet stamps are evenly spaced however long the pushing takes.
    const uint64_t at = *qpc_now_hns();
    // One packet per hundredth of a second, with the product cut to a whole number: 0.5 gives 50
    // packets. They are all queued at once rather than paced, so the later stamps lie ahead of the
    // real time.
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      // 480 frames of two interleaved channels last 10 ms at 48 kHz. The sign flips from one
      // packet to the next. Stamps count units of 100 ns, so a step of 100,000 is 10 ms, and the
      // last of 50 packets is stamped 4,900,000 after the first.
      std::vector<float> block(480 * 2, (i % 2 ? v : -v));
      fake->push(f32_packet(block, 2, at + static_cast<uint64_t>(i) * 100'000));
    }
    return at;
  }
  // Waits for the firstPacket message (the worker polls on its own).
  void wait_first_packet() {
    // Gives up after 2000 sleeps of at least 1 ms. The assertion below leaves only this helper,
    // not the test that called it.
    for (int i = 0; i < 2000 && truth->messages().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(truth->messages().empty());
  }
  // Waits until the worker has taken every queued packet, so that a following stop does not cut
  // the tone short. It does not assert: after 5000 tries the test simply goes on and its own
  // checks decide.
  void wait_drained() {
    for (int i = 0; i < 5000 && fake->queued() != 0; ++i) std::this_thread::sleep_for(1ms);
  }
  std::filesystem::path file(uint64_t epoch, const std::string& session = "s1") {
    return system_audio_artifact_path(folder.path(), session, epoch);
  }
  // The temporary guard keeps the admission data locked until the count has been copied into the
  // return value.
  uint64_t quarantined() { return state.admission->lock()->quarantine_count; }
};

// Expects a terminal reply: any other alternative makes std::get throw, which fails the test. The
// returned reference points into the argument, so the reply has to stay alive while the record is
// used.
const TerminalRecord& record_of(const StopCaptureResult& r) {
  return std::get<messages::CaptureTerminal>(r.value).result;
}
// The same for a start, which replies with a terminal record when it failed after being admitted.
const TerminalRecord& record_of(const StartCaptureResult& r) {
  return std::get<messages::CaptureTerminal>(r.value).result;
}

// ----- Start and stop --------------------------------------------------------------

TEST(CaptureFlowTest, StartWaitsForReadyThenStopFinalizesAndProbesTheTrack) {
  Capture c;
  c.make();
  ::testing::internal::CaptureStderr();
  // Taken before the start, because the track also covers the silence between admission and the
  // first packet; this stamp bounds how long that silence can be.
  const uint64_t before = *qpc_now_hns();
  auto started = c.start();
  ASSERT_TRUE(started);
  auto* waiting = std::get_if<StartCaptureResult::Waiting>(&started->value);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->epoch, 1u);
  EXPECT_EQ(waiting->session_id, "s1");
  const uint64_t played = c.play(1.0);
  // A stop without any observed packet ends as stopped-before-start, so the first packet must be
  // seen before stopping. Waiting for the queue to empty then gets the whole second of tone to the
  // worker.
  c.wait_first_packet();
  c.wait_drained();
  auto stopped = c.stop("c1", 1);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << stopped.error();
  const TerminalRecord& r = record_of(*stopped);
  EXPECT_EQ(r.disposition, TerminalDisposition::kClean) << messages::to_json(r);
  EXPECT_EQ(r.probe.kind, messages::ProbeResult::Kind::kValid);
  EXPECT_EQ(r.path, c.file(1).string());
  EXPECT_TRUE(std::filesystem::exists(c.file(1)));
  // The track starts at the admission: the time before the first packet is kept.
  EXPECT_GE(r.duration_secs, 1.0 - 0.03);
  // Dividing by 1e7 turns 100 ns units into seconds. If 500,000 units pass between the two stamps,
  // the upper bound is 1.0 + 0.05 + 0.03 = 1.08 s.
  EXPECT_LE(r.duration_secs, 1.0 + (played - before) / 1e7 + 0.03);
  EXPECT_EQ(r.first_packet_observed, true);
  EXPECT_EQ(c.truth->messages().at(0),
            R"({"kind":"firstPacket","captureRequestId":"c1","epoch":1,"platform":"windows","silent":false})");
  EXPECT_FALSE(c.level->messages().empty());
  // All four threads must go through the injected spawner, otherwise the spawn failures scripted
  // in other tests could not reach them. The order of the names is not checked.
  auto names = c.spawner.names();
  for (const char* n : {kWorkerThreadName, kSupervisorThreadName, "mic-encoder", kCleanupThreadName}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  EXPECT_TRUE(contains(lines, "VL_SYSTEM_AUDIO_CAPTURE event=start_command_entered capture_request_id=c1\n"));
  EXPECT_TRUE(contains(lines, "event=exit capture_request_id=c1 epoch=1 outcome=clean_stop"));
  // The supervisor saw a clean stop and sent nothing more.
  EXPECT_EQ(c.truth->messages().size(), 1u);
  // A second stop replays the committed record; another epoch is no match.
  auto again = c.stop("c1", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(record_of(*again), r);
  // The id matches but the epoch does not, so the committed record is withheld and the reply
  // echoes the id and epoch that were asked for.
  auto other = c.stop("c1", 7);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<StopCaptureResult::Stale>(other->value),
            (StopCaptureResult::Stale{"c1", 7, messages::StaleReason::kNoMatch}));
}

// No packet is pushed, so there is no track to keep: the record carries no path, and the loss
// reason names the stop instead of a fault.
TEST(CaptureFlowTest, StopBeforeAnyPacketIsStoppedBeforeStart) {
  Capture c;
  c.make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.start());
  auto stopped = c.stop("c1", 1);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  const TerminalRecord& r = record_of(*stopped);
  EXPECT_EQ(r.disposition, TerminalDisposition::kStoppedBeforeStart);
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.loss_reason, LossReason::kStopBeforeStart);
  // The cleanup finished within its deadline, so it holds no quarantine place.
  EXPECT_EQ(c.quarantined(), 0u);
  // The next start gets the next epoch and its own file name.
  ::testing::internal::CaptureStderr();
  auto next = c.start("c2");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(next);
  // An epoch is used up even by a capture that recorded nothing, which keeps the epoch-based file
  // names distinct.
  EXPECT_EQ(std::get<StartCaptureResult::Waiting>(next->value).epoch, 2u);
  ::testing::internal::CaptureStderr();
  // Ends the second capture too, so that none is still running when the fixture is destroyed.
  ASSERT_TRUE(c.stop("c2", 2));
  ::testing::internal::GetCapturedStderr();
}

// Nothing was ever started here. The missing epoch comes back as missing in the stale reply, not
// as a number.
TEST(CaptureFlowTest, StopForNothingIsStale) {
  Capture c;
  c.make();
  auto r = c.stop("nobody", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<StopCaptureResult::Stale>(r->value),
            (StopCaptureResult::Stale{"nobody", std::nullopt, messages::StaleReason::kNoMatch}));
}

// Separates two kinds of refusal: malformed ids fail the call with an error string, while a
// well-formed request that cannot be admitted succeeds as a call and returns a rejection.
TEST(CaptureFlowTest, RefusalsBeforeAndAtAdmission) {
  struct Case {
    const char* label;
    std::string id, session;
    std::function<void(Capture&)> setup;
    // Exactly one of this and `rejected` is set in each case; this one is tested first and picks
    // the branch of checks.
    std::optional<std::string> error;
    std::optional<StartCaptureResult::Rejected> rejected;
  };
  const std::vector<Case> cases = {
      {"empty session", "c1", "", nullptr, "session_id must not be empty", std::nullopt},
      {"empty request id", "", "s1", nullptr, kEmptyCaptureRequestId, std::nullopt},
      // A second instance is told to restart before retrying.
      {"lock held elsewhere", "c1", "s1",
       [](Capture& c) { c.lock->push(LockPrimitive::Try::kWouldBlock); },
       std::nullopt,
       StartCaptureResult::Rejected{"c1", messages::StartRejectReason::kProcessLockUnavailable, true}},
  };
  for (const auto& k : cases) {
    Capture c;
    c.lock->push(LockPrimitive::Try::kWouldBlock);  // the start-up attempt finds a predecessor
    // Runs before make(), so a result pushed here lands behind the one for the start-up attempt
    // and is met by the start itself. In the lock case both attempts are therefore blocked.
    if (k.setup) k.setup(c);
    c.make();
    ::testing::internal::CaptureStderr();
    auto r = c.start(k.id, k.session);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // Holds for the malformed requests as well: the entry event is logged before the arguments are
    // judged.
    EXPECT_TRUE(contains(lines, "event=start_command_entered")) << k.label;
    if (k.error) {
      ASSERT_FALSE(r) << k.label;
      EXPECT_EQ(r.error(), *k.error) << k.label;
      EXPECT_EQ(c.state.admission->lock()->next_epoch, 1u) << k.label;  // nothing admitted
    } else {
      ASSERT_TRUE(r) << k.label;
      EXPECT_EQ(std::get<StartCaptureResult::Rejected>(r->value), *k.rejected) << k.label;
      EXPECT_TRUE(contains(lines, "stage=admission cause_reason=none result_kind=rejected")) << k.label;
      EXPECT_TRUE(contains(lines, "detail_code=admission_rejected")) << k.label;
    }
  }
}

// The last field of the rejection is false: being busy needs no restart, unlike a process lock
// held elsewhere.
TEST(CaptureFlowTest, SecondStartWhileCapturingIsBusy) {
  Capture c;
  c.make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.start());
  auto second = c.start("c2");
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<StartCaptureResult::Rejected>(second->value),
            (StartCaptureResult::Rejected{"c2", messages::StartRejectReason::kBusy, false}));
  // The first capture still answers to its own id and epoch, so the refused start has not replaced
  // it.
  ASSERT_TRUE(c.stop("c1", 1));
  ::testing::internal::GetCapturedStderr();
}

// Breaks one step after admission per case. From that point the start no longer returns an error
// string; it replies with a terminal record, and that record must stay the same however often it
// is asked for.
TEST(CaptureFlowTest, FailuresAfterAdmissionAreResolvedToOneRecord) {
  struct Case {
    const char* label;
    std::function<void(Capture&)> setup;
    // The step that should appear in the log as the place where the start was refused.
    std::string stage;
    LossReason loss;
    // Only the beginning of the detail is compared, because the rest can hold a path or a system
    // message. An empty prefix accepts any detail that is present.
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"file already there", [](Capture& c) { testing_support::write_text(c.file(1), "old"); }, "artifact",
       LossReason::kInitFailed, "failed to exclusively create artifact '"},
      {"worker fails to initialize", [](Capture& c) { c.fake->init_error = "refused"; }, "worker_startup",
       LossReason::kInitFailed, "Init loopback: refused"},
      {"worker thread cannot start", [](Capture& c) { c.spawner.fail_next(kWorkerThreadName, "no threads"); },
       "worker_spawn", LossReason::kInitFailed, "failed to spawn WASAPI worker: no threads"},
      {"supervisor cannot start", [](Capture& c) { c.spawner.fail_next(kSupervisorThreadName, "no threads"); },
       "supervisor_spawn", LossReason::kInitFailed, "failed to spawn WASAPI supervisor"},
      {"encoder cannot start", [](Capture& c) { c.spawner.fail_next("mic-encoder", "no threads"); }, "encoder",
       LossReason::kInitFailed, ""},
  };
  for (const auto& k : cases) {
    Capture c;
    c.make();
    // Runs after make(), unlike the refusal cases: the state must come up normally and admit the
    // request, so that the fault hits a later step.
    k.setup(c);
    ::testing::internal::CaptureStderr();
    auto r = c.start();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << k.label;
    const TerminalRecord& rec = record_of(*r);
    EXPECT_EQ(rec.disposition, TerminalDisposition::kFailedUnverified) << k.label;
    EXPECT_EQ(rec.loss_reason, k.loss) << k.label;
    if (k.stage == "worker_startup" && !contains(lines, "stage=worker_startup")) {
      // The worker failed so fast that its supervisor claimed the capture first; the
      // start then ends at its next check with the supervisor's record.
      EXPECT_TRUE(contains(lines, "result_kind=terminal reject_reason=none restart_required=false")) << lines;
    } else {
      // Everything up to the detail code is fixed by the case. The final word tells who committed
      // the record: terminal_committed means this start did, while the waiting and replayed
      // variants mean it received a record committed elsewhere.
      const std::string refused = "event=refused capture_request_id=c1 stage=" + k.stage +
                                  " cause_reason=init_failed result_kind=terminal reject_reason=none "
                                  "restart_required=false detail_code=";
      if (contains(lines, refused + "waiting_terminal\n") || contains(lines, refused + "replayed_terminal\n")) {
        EXPECT_EQ(k.stage, "worker_startup") << k.label;  // the supervisor committed first
      } else {
        EXPECT_TRUE(contains(lines, refused + "terminal_committed\n")) << k.label << lines;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_TRUE(rec.detail && rec.detail->rfind(k.detail_prefix, 0) == 0) << k.label << " " << *rec.detail;
        EXPECT_EQ(rec.probe.detail, "capture did not reach Windows Live") << k.label;
      }
    }
    // The cleanup delivered in time: no quarantine place is used, and the next start runs.
    EXPECT_EQ(c.quarantined(), 0u) << k.label;
    // A start that fails at the encoder must leave no file under the name of its epoch.
    if (k.stage == "encoder") {
      EXPECT_FALSE(std::filesystem::exists(c.file(1))) << k.label;
    }
    // A file that was there before belongs to someone else: the failed start must neither delete
    // nor overwrite it.
    if (k.stage == "artifact") {
      EXPECT_EQ(testing_support::read_text(c.file(1)), "old") << k.label;
    }
    // Replaying the resolution gives the committed record.
    auto replay = resolve_capture_request(c.state, "c1", 1, "x", LossReason::kInitFailed, "again");
    // The replay passes another stage and another detail, yet neither may change what was
    // committed first.
    EXPECT_EQ(record_of(replay), rec) << k.label;
  }
}

// Holds the loopback activation so that readiness never comes, and checks both the deadline's
// record and the later recovery of the quarantine place.
TEST(CaptureFlowTest, WorkerThatNeverGetsReadyHitsTheDeadline) {
  Capture c;
  // The manual clock would never reach the 20 ms deadlines by itself. Clock and timings are set
  // before make(), which reads them.
  c.real_clock = true;
  c.timings.ready_wait = 20ms;
  c.timings.resolution_wait = 20ms;
  c.make();
  c.fake->hold_activation();
  ::testing::internal::CaptureStderr();
  auto r = c.start();
  // Released only after the start has returned, so the start cannot have become ready in the
  // meantime. The release also lets the held worker finish, without which the quarantine below
  // would not empty.
  c.fake->release_activation();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  const TerminalRecord& rec = record_of(*r);
  EXPECT_EQ(rec.loss_reason, LossReason::kInitFailed);
  EXPECT_EQ(rec.detail, "WASAPI initialization did not complete before the deadline");
  EXPECT_TRUE(contains(lines, "stage=initialization_deadline cause_reason=init_failed result_kind=terminal"));
  // The registry is free again although the late cleanup may still occupy a quarantine place; the
  // two are tracked separately.
  EXPECT_EQ(c.state.registry->lock()->state, RegistryState::kEmpty);
  // The held worker made the cleanup late: it waits in the quarantine until it is over.
  for (int i = 0; i < 5000 && c.quarantined() != 0; ++i) {
    // A place is given back by reaping, and only once the late job is over, so the call is
    // repeated until the count drops.
    reap_quarantine(c.state);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.quarantined(), 0u);
}

// ----- The supervisor --------------------------------------------------------------

TEST(CaptureFlowTest, DefaultDeviceChangeIsReportedLostThenDegraded) {
  Capture c;
  c.make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.start());
  // Some recorded audio is needed for a degraded result; a capture without a packet would have no
  // track to keep.
  c.play(0.5);
  c.wait_first_packet();
  c.wait_drained();
  // The endpoint changes first and the clock moves second, so a check that falls due through the
  // advance already sees the new device.
  c.fake->set_default_endpoint("headphones");
  c.manual.advance(1s);
  // Waits for three messages in order: the first packet, the loss, and the terminal record. The
  // loss is announced before the track has been finished.
  for (int i = 0; i < 5000 && c.truth->messages().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  ::testing::internal::GetCapturedStderr();
  auto msgs = c.truth->messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], R"({"kind":"lost","captureRequestId":"c1","epoch":1,"platform":"windows","reason":"endpointChanged"})");
  EXPECT_TRUE(contains(msgs[2], R"("kind":"terminal")")) << msgs[2];
  EXPECT_TRUE(contains(msgs[2], R"("disposition":"degraded")")) << msgs[2];
  EXPECT_TRUE(contains(msgs[2], R"("lossReason":"endpointChanged")")) << msgs[2];
  // The stop that follows gets the same record.
  auto stopped = c.stop("c1", 1);
  ASSERT_TRUE(stopped);
  // The user's stop arrives after the capture has ended, so it reports the committed degraded
  // result and does not turn it into a clean one.
  EXPECT_EQ(record_of(*stopped).disposition, TerminalDisposition::kDegraded);
}

// ----- The claimer's wait ----------------------------------------------------------

// A cleanup job that stops in `phase` until released, then returns `record`.
struct HeldJob {
  // Guards both flags; each is changed and tested only while it is held.
  std::mutex mu;
  std::condition_variable cv;
  // `reached` is set by the job and `released` by the test. Because they are flags and not bare
  // signals, a release that comes before the job starts waiting is not lost.
  bool reached = false, released = false;
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  // Returns once the job has published its phases and is about to hold, or at once if that has
  // already happened.
  void wait_reached() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return reached; });
  }
};

// A cleanup job that goes through its phases up to `last`, then holds until the test
// releases it, and commits `record`.
CleanupHandle start_held_cleanup(const std::shared_ptr<HeldJob>& job, const TerminalRecord& record, CleanupPhase last) {
  // The job's shared pointer and the record are copied into the lambda, so the cleanup thread can
  // go on after this function has returned.
  return start_cleanup_thread(
      [job, record, last](const std::shared_ptr<CleanupPhaseCell>& phase) {
        for (CleanupPhase p : {CleanupPhase::kBridgeClosed, CleanupPhase::kFinalizing, CleanupPhase::kProbing}) {
          // Relies on the numeric order of the phases. With `last` at kFinalizing the loop
          // publishes kBridgeClosed and kFinalizing, then breaks before kProbing.
          if (static_cast<int>(p) > static_cast<int>(last)) break;
          advance_cleanup_phase(*phase, p);
        }
        std::unique_lock<std::mutex> l(job->mu);
        // Set after the phases have advanced, so whoever sees it knows that the phase cell already
        // stands at `last`.
        job->reached = true;
        job->cv.notify_all();
        job->cv.wait(l, [&] { return job->released; });
        return record;
      },
      default_spawner());
}

// The stop deadline equals the current time and has thus already passed, while the absolute
// deadline lies 30 s ahead on a clock that never moves. The outcome therefore depends on the phase
// alone: finalizing and probing earn further waiting, an earlier phase does not.
TEST(AwaitCompletionTest, FinalizingOrProbingAtTheStopDeadlineGetsTheAbsoluteDeadline) {
  struct Case {
    CleanupPhase phase;
    // True when the wait must return the job's own record, false when it must give up with a
    // timeout record and quarantine the job.
    bool kept;
  };
  for (const auto& k : std::vector<Case>{{CleanupPhase::kBridgeClosed, false},
                                         {CleanupPhase::kFinalizing, true},
                                         {CleanupPhase::kProbing, true}}) {
    testing::Harness h;
    CaptureEntry e = h.admit_and_claim("c1");
    CaptureEntry identity = e.claimed_copy();
    const TerminalRecord good = testing::stopped_record(e);
    auto job = std::make_shared<HeldJob>();
    CleanupHandle handle = start_held_cleanup(job, good, k.phase);
    // Without this the wait could look at the phase before the job has advanced it, and a probing
    // job could be judged as an early one.
    job->wait_reached();
    // The stop deadline has passed; the record comes later, well before the absolute one.
    std::thread releaser;
    // The wait blocks this thread, so a second one has to release the job. In the other case
    // nobody releases it yet, and only giving up can end the wait.
    if (k.kept) releaser = std::thread([job] { job->release(); });
    const MonoInstant now = h.clock.now();
    auto r = await_capture_completion(h.state, identity, std::move(handle), now, now + 30s);
    // Comes after the wait has given up, so that the late thread can end and be joined by the
    // reaper below.
    if (!k.kept) job->release();
    if (releaser.joinable()) releaser.join();
    ASSERT_TRUE(r);
    if (k.kept) {
      EXPECT_EQ(*r, good) << static_cast<int>(k.phase);
      EXPECT_EQ(h.admission().quarantine_count, 0u);
    } else {
      EXPECT_EQ(r->loss_reason, LossReason::kShutdownTimeout);
      EXPECT_EQ(r->encoder.error, "native cleanup exceeded the absolute shutdown deadline");
      EXPECT_EQ(h.admission().quarantine_count, 1u);
      // Once the late job is over, the reaper joins it.
      for (int i = 0; i < 5000 && h.admission().quarantine_count != 0; ++i) {
        reap_quarantine(h.state);
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(h.admission().quarantine_count, 0u);
    }
  }
}

// A capture that ended on its own (the output device changed) is still being finished by
// its own cleanup, which may read a long track back until its absolute deadline. The
// user's stop that comes meanwhile must get that track's record, not a restart-requiring
// stale answer after 3 s: the page would report the tutor's track as failed, store a
// cleanup record, and the next start would delete the finished file.
TEST(AwaitCompletionTest, StopWhileAnEndedCaptureIsProbingGetsItsRecord) {
  testing::Harness h;
  // The claimer's 3 s are kept short in real time; what counts is the manual clock.
  h.timings.stop_wait = 100ms;
  // The state is built again because the shortened wait has to be in the timings when it is
  // created.
  h.state = h.make();
  const uint64_t epoch = h.admit("c1");
  ASSERT_TRUE(record_first_packet(h.state, "c1", epoch));
  // Takes the role of the supervisor: it claims the capture for its own cleanup, so the later stop
  // finds it claimed and can only wait for the result.
  auto claimed = claim_ended_capture(h.state, "c1", epoch, LossReason::kEndpointChanged);
  ASSERT_TRUE(claimed);
  CaptureEntry identity = claimed->claimed_copy();
  const TerminalRecord good = testing::stopped_record(identity);
  auto job = std::make_shared<HeldJob>();
  CleanupHandle handle = start_held_cleanup(job, good, CleanupPhase::kProbing);
  job->wait_reached();
  // The supervisor's wait: the stop deadline, then up to 30 s more while the file is
  // read back.
  const MonoInstant now = h.clock.now();
  // Captures the locals by reference and moves the handle out of this scope, so the thread must be
  // joined before the test ends.
  std::thread owner([&] {
    // Two deadlines: the shortened stop wait, then the shutdown grace on top of it, which applies
    // because the job is already probing.
    auto r = await_capture_completion(h.state, identity, std::move(handle), now + h.timings.stop_wait,
                                      now + h.timings.stop_wait + h.timings.shutdown_grace);
    EXPECT_TRUE(r);
  });
  // The stop comes while the track is being read back; 10 s pass on the clock, and the
  // record comes well within the cleanup's own deadline.
  std::atomic<bool> stopped{false};
  // Gives the stop 20 ms to begin waiting, then moves the clock by 10 s. That is far beyond the
  // 100 ms stop wait but within the cleanup's absolute deadline.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    h.clock.advance(10s);
    // Holds the record back for about a second, or until the stop has answered. A stop that gives
    // up early thus does so while no record exists, and its stale reply is caught below; one that
    // waits properly is served after the release.
    for (int i = 0; i < 1000 && !stopped.load(); ++i) std::this_thread::sleep_for(1ms);
    job->release();
  });
  auto reply = stop_capture(h.state, messages::StopCaptureArgs{"c1", epoch});
  stopped = true;
  later.join();
  owner.join();
  ASSERT_TRUE(reply);
  const auto* terminal = std::get_if<messages::CaptureTerminal>(&reply->value);
  ASSERT_NE(terminal, nullptr) << "the stop answered stale while the track was still being read back";
  // The stop never held the cleanup handle, so this record can have reached it only through the
  // owner's wait.
  EXPECT_EQ(terminal->result, good);
  EXPECT_EQ(h.admission().quarantine_count, 0u);
}

// If the cleanup thread cannot start, no record will ever come. The deadlines lie one and two
// hours ahead on a clock that stands still, so a wait that did not notice this would hang the
// test.
TEST(AwaitCompletionTest, UnstartedCleanupIsQuarantinedWithoutWaiting) {
  testing::Harness h;
  CaptureEntry e = h.admit_and_claim("c1");
  RecordingSpawner spawner;
  spawner.fail_next(kCleanupThreadName, "no threads");
  // A failed spawn still yields a handle; the failure shows when the handle is awaited.
  CleanupHandle handle =
      start_cleanup_thread([](const std::shared_ptr<CleanupPhaseCell>&) { return TerminalRecord{}; }, spawner);
  const MonoInstant now = h.clock.now();
  auto r = await_capture_completion(h.state, e.claimed_copy(), std::move(handle), now + 1h, now + 2h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->loss_reason, LossReason::kShutdownTimeout);
  EXPECT_EQ(h.admission().quarantine_count, 1u);
}

// ----- The resolution --------------------------------------------------------------

// The fault this guards: a resolution that kept the worker's Ready acknowledgement
// sender until the end made the cleanup wait for the worker past its deadline, and
// every such failed start cost a quarantine place.
TEST(ResolutionTest, ReleasesTheHeldAcknowledgementBeforeWaitingForTheCleanup) {
  testing::Harness h;
  const uint64_t epoch = h.admit("c1");
  // Nothing is ever sent through this pair. The worker's receive returns only when the sender is
  // destroyed, so the end of the thread shows that the sender was let go.
  auto [ack_tx, ack_rx] = oneshot<ReadyAck>();
  auto ack_rx_shared = std::make_shared<OneshotReceiver<ReadyAck>>(std::move(ack_rx));
  WasapiHandle handle;
  auto worker = spawn_thread<std::monostate>(default_spawner(), "fake-worker", [ack_rx_shared] {
    (void)ack_rx_shared->recv();  // blocked like a worker awaiting Ready acceptance
    return std::monostate{};
  });
  ASSERT_TRUE(worker);
  handle.thread = std::move(*worker);
  // Publication has to be entered before the handles are published. After that the capture's
  // cleanup is responsible for the blocked worker thread.
  ASSERT_TRUE(enter_capture_publication(h.state, "c1", epoch));
  ASSERT_FALSE(publish_worker_handles(h.state, "c1", epoch, std::move(handle)));
  ::testing::internal::CaptureStderr();
  // The sender is moved into the resolution, which has to drop it before waiting: the cleanup
  // waits for the worker, and the worker waits for this sender.
  auto reply = resolve_capture_request(h.state, "c1", epoch, "ready_starting_check", LossReason::kStopBeforeStart,
                                       "Stop won before Ready publication", StartHeldItem(std::move(ack_tx)));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(record_of(reply).disposition, TerminalDisposition::kStoppedBeforeStart);
  // This is the actual proof: had the sender been kept, the worker would have outlasted the
  // cleanup deadline and taken a place here.
  EXPECT_EQ(h.admission().quarantine_count, 0u);
  EXPECT_TRUE(contains(lines, "stage=ready_starting_check cause_reason=stop_before_start result_kind=terminal"));
}

// Two ways to get no record: the request was never admitted, or another claimer holds it and does
// not deliver in time. Both reject the start and ask for a restart, but with different reasons.
TEST(ResolutionTest, StaleAndPendingRequests) {
  testing::Harness h;
  ::testing::internal::CaptureStderr();
  auto stale = resolve_capture_request(h.state, "ghost", 5, "initialization_stop", LossReason::kStopBeforeStart, "x");
  EXPECT_EQ(std::get<StartCaptureResult::Rejected>(stale.value),
            (StartCaptureResult::Rejected{"ghost", messages::StartRejectReason::kInvalidState, true}));
  // Claimed by someone else who never publishes: a restart-requiring rejection once the
  // wait ends (the manual clock is already past the deadline of 0 s).
  h.timings.resolution_wait = 0s;
  // Rebuilt so that the wait of zero takes effect; the new state also counts its epochs from 1
  // again, which the resolution below relies on.
  h.state = h.make();
  h.admit_and_claim("c1");
  auto pending = resolve_capture_request(h.state, "c1", 1, "initialization_stop", LossReason::kStopBeforeStart, "x");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<StartCaptureResult::Rejected>(pending.value),
            (StartCaptureResult::Rejected{"c1", messages::StartRejectReason::kQuarantineExhausted, true}));
  // The trailing newline pins the whole code, so a longer code with the same beginning would not
  // match.
  EXPECT_TRUE(contains(lines, "detail_code=stale_state\n"));
  EXPECT_TRUE(contains(lines, "detail_code=waiting_timeout\n"));
}

// Covers an abort that is deferred too late: the owner has already run its deferred work, so the
// pipeline must be shut down on the spot instead of being queued for a run that is over.
TEST(ResolutionTest, DeferredPipelineAbortRunsAtOnceWhenTheOwnerIsClosed) {
  TempFolder dir;
  CleanupOwner owner;
  // Running the owner's cleanup closes it, even though nothing had been deferred.
  run_deferred_cleanup(owner);
  auto made = create_system_audio_artifact(dir.path(), "s1", 1);
  ASSERT_TRUE(made);
  auto pipeline = encoder::spawn_encoder_pipeline(encoder::recording_encoder_config(), std::move(made->first),
                                                  made->second);
  ASSERT_TRUE(pipeline);
  // Cloned before the pipeline is moved away, as this is the only remaining means to see whether
  // its encoder still reads.
  auto sender = encoder::clone_encoder_sender(*pipeline);
  defer_pipeline_abort(owner, std::move(*pipeline));
  // Aborted and stopped before returning: the encoder's channel has no reader left.
  EXPECT_FALSE(sender->send(encoder::EncoderMessage::silence(1)));
  // Never deleted here.
  EXPECT_TRUE(std::filesystem::exists(made->second));
  // The name is never reused: exclusive creation refuses it.
  auto again = create_system_audio_artifact(dir.path(), "s1", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "failed to exclusively create artifact '" + made->second.string() + "': File exists");
}

// ----- Successor reconciliation ----------------------------------------------------

struct Successor {
  // Brings its own manual clock, scripted lock and state, which the tests set up and inspect
  // directly.
  testing::Harness h;
  TempFolder dir;
  SuccessorDeps deps;
  Successor() {
    const std::filesystem::path d = dir.path();
    deps.temp_folder = [d] { return Result<std::filesystem::path>(d); };
    // Moves the manual clock instead of sleeping, so the lock retries take almost no real time yet
    // still run into their deadline. The lambda keeps `this`, so the object must stay where it was
    // constructed.
    deps.sleep = [this](std::chrono::nanoseconds t) { h.clock.advance(t); };
  }
  messages::SuccessorCleanupResult run(const std::string& id, const std::string& session, uint64_t epoch) {
    return reconcile_successor_cleanup(h.state, messages::SuccessorCleanupArgs{id, session, epoch}, deps);
  }
  std::filesystem::path file(const std::string& session, uint64_t epoch) {
    return system_audio_artifact_path(dir.path(), session, epoch);
  }
};

// Checks each outcome in three places at once: the reply, the reason code in the log, and whether
// the predecessor's file is still there. The file may be removed only when the reply is retired.
TEST(SuccessorTest, OutcomesTable) {
  using Retired = messages::SuccessorCleanupResult::Retired;
  using Ambiguous = messages::SuccessorCleanupResult::Ambiguous;
  struct Case {
    const char* label;
    std::string id, session;
    uint64_t epoch;
    std::function<void(Successor&)> setup;
    // The reason code expected in the log; the reply itself carries only the detail text.
    std::string code;
    std::optional<std::string> detail;  // nothing: retired
    bool file_removed;
  };
  const std::vector<Case> cases = {
      {"predecessor gone, file present", "c1", "s1", 3, nullptr, "retired", std::nullopt, true},
      {"no file at all", "c1", "s1", 3, [](Successor& s) { std::filesystem::remove(s.file("s1", 3)); }, "retired",
       std::nullopt, true},
      {"predecessor still running", "c1", "s1", 3,
       [](Successor& s) {
         // At one attempt every 10 ms these cover 4 s on the manual clock, longer than the
         // reconciliation keeps trying, so the lock is never obtained.
         for (int i = 0; i < 400; ++i) s.h.lock->push(LockPrimitive::Try::kWouldBlock);
       },
       "lock_contended", "predecessor process lifetime lock remains held", false},
      {"predecessor exits after 1 s", "c1", "s1", 3,
       [](Successor& s) {
         // 100 blocked attempts 10 ms apart make 1 s; the script then runs out and the next
         // attempt gets the lock.
         for (int i = 0; i < 100; ++i) s.h.lock->push(LockPrimitive::Try::kWouldBlock);
       },
       "retired", std::nullopt, true},
      {"empty id", "", "s1", 3, nullptr, "invalid_request_id", "cleanup request id is empty", false},
      {"slash in session", "c1", "a/b", 3, nullptr, "invalid_session_id", "cleanup session id is invalid", false},
      {"epoch 0", "c1", "s1", 0, nullptr, "invalid_epoch", "cleanup epoch is invalid", false},
      {"epoch 2^53", "c1", "s1", uint64_t{1} << 53, nullptr, "invalid_epoch", "cleanup epoch is invalid", false},
      {"this process captured", "c1", "s1", 3, [](Successor& s) { testing::committed(s.h, "mine"); }, "fresh_state",
       "audio state is not a fresh successor process", false},
      {"a directory by that name", "c1", "s1", 3,
       [](Successor& s) {
         // The path still exists but is no longer a regular file, so removal fails and the case
         // ends as ambiguous with the system's message.
         std::filesystem::remove(s.file("s1", 3));
         std::filesystem::create_directory(s.file("s1", 3));
       },
       "artifact", "Is a directory", false},
  };
  for (const auto& k : cases) {
    Successor s;
    // Used up by the state's creation on the next line. The case's own setup runs after that, so
    // the results it pushes are met by the reconciliation.
    s.h.lock->push(LockPrimitive::Try::kWouldBlock);  // start-up: the predecessor still held it
    s.h.state = s.h.make();
    testing_support::write_text(s.file("s1", 3), "partial");
    if (k.setup) k.setup(s);
    // Taken after the setup, which in one case has already deleted the file.
    const bool existed = std::filesystem::exists(s.file("s1", 3));
    ::testing::internal::CaptureStderr();
    auto r = s.run(k.id, k.session, k.epoch);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (!k.detail) {
      EXPECT_EQ(std::get<Retired>(r.value), (Retired{k.id, k.session, k.epoch})) << k.label;
    } else {
      ASSERT_TRUE(std::holds_alternative<Ambiguous>(r.value)) << k.label;
      EXPECT_EQ(std::get<Ambiguous>(r.value), (Ambiguous{k.id, k.session, k.epoch, *k.detail})) << k.label;
    }
    // The file must be gone exactly when the case removes it or it was missing beforehand; in
    // every other case, refused arguments included, it must still be there.
    EXPECT_EQ(!std::filesystem::exists(s.file("s1", 3)), k.file_removed || !existed) << k.label;
    // An empty request id is written as "none" in the log, which keeps the field from being blank.
    EXPECT_TRUE(contains(lines, "event=successor_reconciliation_requested capture_request_id=" +
                                    (k.id.empty() ? std::string("none") : k.id) + " epoch=" + std::to_string(k.epoch)))
        << k.label;
    EXPECT_TRUE(contains(lines, std::string("outcome=") + (k.detail ? "ambiguous" : "retired") +
                                    " reason_code=" + k.code + "\n"))
        << k.label << lines;
    // The token never outlives the call.
    EXPECT_FALSE(s.h.admission().active_reconciliation_token) << k.label;
  }
}

TEST(SuccessorTest, ContendedAttemptsEveryTenMillisecondsThenHeld) {
  Successor s;
  // Five blocked results: creating the state uses the first, the reconciliation meets the other
  // four, and its fifth attempt gets the lock.
  for (int i = 0; i < 5; ++i) s.h.lock->push(LockPrimitive::Try::kWouldBlock);
  s.h.state = s.h.make();  // the start-up attempt takes the first
  ::testing::internal::CaptureStderr();
  auto r = s.run("c1", "s1", 3);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<messages::SuccessorCleanupResult::Retired>(r.value));
  size_t contended = 0;
  // Stepping one character past each match lets the search move on; without the step it would find
  // the same place forever.
  for (size_t p = 0; (p = lines.find("lock_outcome=contended", p)) != std::string::npos; ++p) ++contended;
  EXPECT_EQ(contended, 4u);
  EXPECT_TRUE(contains(lines, "context=successor_reconciliation capture_request_id=c1 lock_outcome=held"));
}

TEST(SuccessorTest, LockThatCannotBeOpenedIsAmbiguous) {
  Successor s;
  // Set before the state is created. The text, the kind and the error number are separate, and the
  // log must show the last two; EACCES is printed as 13.
  s.h.lock->open_failure = LockIoFailure{"Permission denied", "PermissionDenied", EACCES};
  s.h.state = s.h.make();
  ::testing::internal::CaptureStderr();
  auto r = s.run("c1", "s1", 3);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const auto& a = std::get<messages::SuccessorCleanupResult::Ambiguous>(r.value);
  EXPECT_TRUE(contains(a.detail, "could not open process lifetime lock")) << a.detail;
  EXPECT_TRUE(contains(lines, "reason_code=lock_open_error"));
  EXPECT_TRUE(contains(lines, "lock_outcome=open_error io_error_kind=PermissionDenied os_error_code=13"));
}

// Runs two reconciliations in one process: a finished one must not count as a capture of this
// process and so spoil the freshness that the next one needs.
TEST(SuccessorTest, ASecondRecordIsJudgedAlike) {
  Successor s;
  testing_support::write_text(s.file("s1", 3), "partial");
  testing_support::write_text(s.file("s1", 4), "partial");
  ::testing::internal::CaptureStderr();
  auto r = s.run("c1", "s1", 3);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<messages::SuccessorCleanupResult::Retired>(r.value));
  // A second reconciliation of another record is judged the same way.
  ::testing::internal::CaptureStderr();
  auto second = s.run("c2", "s1", 4);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<messages::SuccessorCleanupResult::Retired>(second.value));
  EXPECT_FALSE(std::filesystem::exists(s.file("s1", 4)));
  // Two runs took tokens 1 and 2, so tokens are not reused even though each is cleared when its
  // call ends.
  EXPECT_EQ(s.h.admission().next_reconciliation_token, 3u);
}

// ----- Through the dispatcher ------------------------------------------------------

TEST(CaptureCommandsTest, StartStopAndReconcileAnswerThroughTheDispatcher) {
  Capture c;
  c.make();
  lib::Dispatcher d(c.runtime);
  CaptureCommandDeps deps;
  deps.start = *c.deps;
  const std::filesystem::path dir = c.folder.path();
  deps.successor.temp_folder = [dir] { return Result<std::filesystem::path>(dir); };
  // The handlers have to be registered before the first dispatch below.
  register_capture_commands(d, c.runtime, c.state, deps);
  std::vector<std::shared_ptr<lib::testing_support::MemoryChannel>> channels;
  std::mutex channels_mu;
  // Turns the channel reference from the JSON payload into a recording channel. The list is locked
  // because handlers may open channels from other threads than the test's.
  auto open = [&](const messages::Json& ref) -> Result<ipc::ChannelPtr> {
    auto ch = std::make_shared<lib::testing_support::MemoryChannel>(ref.find("__channel")->as_u64());
    std::lock_guard<std::mutex> l(channels_mu);
    channels.push_back(ch);
    return ipc::ChannelPtr(ch);
  };
  // Sends one command and blocks until its reply has arrived, so the calls below run strictly one
  // after another.
  auto call = [&](const std::string& name, const std::string& payload) {
    auto responder = std::make_shared<lib::testing_support::RecordingResponder>();
    EXPECT_TRUE(d.dispatch(lib::Call{name, messages::parse_json(payload).value(), responder, open, nullptr}));
    return *responder->wait();
  };
  ::testing::internal::CaptureStderr();
  auto started = call("start_capture",
                      R"({"captureRequestId":"c1","sessionId":"s1","onLevel":{"__channel":1},"onTruth":{"__channel":2}})");
  // Sent while the capture is live: a process that has admitted a capture of its own is no fresh
  // successor, so the answer is ambiguous and not an error.
  auto reconcile = call("reconcile_successor_cleanup", R"({"args":{"captureRequestId":"old","sessionId":"s0","epoch":1}})");
  // Stop and reconcile wrap their fields in "args", whereas start takes them at the top level.
  auto stopped = call("stop_capture", R"({"args":{"captureRequestId":"c1","epoch":1}})");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text,
            R"({"kind":"waiting","captureRequestId":"c1","sessionId":"s1","epoch":1,"platform":"windows","compatibility":"none"})");
  ASSERT_TRUE(reconcile.ok);
  EXPECT_EQ(reconcile.text,
            R"({"kind":"ambiguous","captureRequestId":"old","sessionId":"s0","epoch":1,"detail":"audio state is not a fresh successor process"})");
  ASSERT_TRUE(stopped.ok) << stopped.text;
  EXPECT_TRUE(contains(stopped.text, R"({"kind":"terminal","captureRequestId":"c1","result":{)")) << stopped.text;
  // No packet was played, hence this disposition instead of a clean one.
  EXPECT_TRUE(contains(stopped.text, R"("disposition":"stoppedBeforeStart")")) << stopped.text;
  // A refused argument comes back as a failed call with plain text, in contrast to the rejections,
  // which are successful replies in JSON.
  auto empty_id = call("start_capture",
                       R"({"captureRequestId":"","sessionId":"s1","onLevel":{"__channel":3},"onTruth":{"__channel":4}})");
  EXPECT_FALSE(empty_id.ok);
  EXPECT_EQ(empty_id.text, kEmptyCaptureRequestId);
}

}  // namespace
}  // namespace vr::audio
