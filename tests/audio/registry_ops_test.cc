// Operations on the admitted capture: publication against claim, the first packet,
// the worker's end, the stop lookup, joining the worker, and the cleanup handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>

#include <map>
#include <thread>

#include "audio/cleanup_handle.h"
#include "audio/registry.h"
#include "audio_fixture.h"
#include "platform/fatal.h"

namespace vr::audio {
namespace {

using messages::LossReason;
using messages::StaleReason;
using testing::committed;
using testing::Harness;
using testing::stopped_record;
using namespace std::chrono_literals;

// Swallows standard error for the life of the object and drops the text. Declare it first in a
// test, so that it is destroyed last and also covers what the harness writes on its way out.
// Google Test allows one such capture at a time, so it cannot be combined with another
// CaptureStderr in the same scope.
struct Quiet {
  Quiet() { ::testing::internal::CaptureStderr(); }
  ~Quiet() { ::testing::internal::GetCapturedStderr(); }
};

// A pipeline for publication tests: a real encoder thread on a scratch file.
encoder::EncoderPipeline scratch_pipeline(const vr::testing_support::TempFolder& dir, const std::string& name) {
  const auto path = dir / name;
  // O_EXCL makes the open fail when the file exists, so each pipeline in one folder needs its own
  // name, such as a.webm and b.webm below.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  auto p = encoder::spawn_encoder_pipeline(encoder::recording_encoder_config(), std::move(fd), path);
  if (!p.ok()) ADD_FAILURE() << p.error();
  return std::move(p).value();
}

TEST(RegistryOps, StopClaimsTheLiveCaptureAndLaterPublicationsAreHandedBack) {
  Quiet quiet;
  vr::testing_support::TempFolder dir;
  Harness h;
  // Operations on the capture take both the id and this epoch, and they act only when the two
  // match the registry entry.
  const uint64_t epoch = h.admit("r1");
  ASSERT_TRUE(enter_capture_publication(h.state, "r1", epoch));
  auto pipeline = scratch_pipeline(dir, "a.webm");
  // Cloned in its own statement, before the pipeline is moved. Inside the call below, the order in
  // which arguments are evaluated would not be guaranteed.
  auto sender = *encoder::clone_encoder_sender(pipeline);
  auto published = publish_encoder_pipeline(h.state, "r1", epoch, std::move(pipeline), std::move(sender));
  // The result holds the bridge when the pipeline was accepted, or the pipeline itself when it was
  // not.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PcmBridge>>(published));
  {
    auto r = h.state.registry->lock();
    EXPECT_TRUE(r->entry->pipeline);
    EXPECT_EQ(r->entry->pcm_bridge, std::get<std::shared_ptr<PcmBridge>>(published));
    // Entering raised the count to 1 and a successful publication brings it back to 0 by itself,
    // both in the entry and in the gate. No separate leave call is needed on this path.
    EXPECT_EQ(r->entry->publications_in_progress, 0u);
    EXPECT_EQ(*r->entry->publication_gate->count.lock(), 0u);
  }
  // Opened on purpose and left open across the stop below. It has to come before the first packet,
  // because a live capture accepts no new publication.
  ASSERT_TRUE(enter_capture_publication(h.state, "r1", epoch));
  // The first packet turns the capture from starting to live, which the next two checks confirm.
  EXPECT_TRUE(record_first_packet(h.state, "r1", epoch));
  EXPECT_TRUE(is_capture_live(h.state, "r1", epoch));
  EXPECT_FALSE(is_capture_starting(h.state, "r1", epoch));

  WasapiHandle worker;
  // A shared copy of the flag, taken before the handle is moved away, lets the test watch what the
  // stop does to the worker.
  auto stop_flag = worker.stop_flag;
  {
    auto r = h.state.registry->lock();
    // Put into the entry directly, because publish_worker_handles acts only while the capture is
    // starting and this one is already live.
    r->entry->worker = std::move(worker);
  }
  // Despite its name, this call changes state: finding the live capture also claims it and hands
  // its resources to the caller.
  auto lookup = lookup_capture_request(h.state, "r1", epoch);
  auto* owned = std::get_if<CaptureLookup::Owned>(&lookup.value);
  ASSERT_NE(owned, nullptr);
  EXPECT_TRUE(stop_flag->load()) << "the stop flag is set before the claim";
  EXPECT_TRUE(owned->entry.pipeline);
  EXPECT_TRUE(owned->entry.pcm_bridge);
  EXPECT_TRUE(owned->entry.worker);
  EXPECT_TRUE(owned->entry.publication_gate->closed.load());
  {
    auto r = h.state.registry->lock();
    EXPECT_EQ(r->state, RegistryState::kClosing);
    // What stays behind is the identity, the flags and the terminal slot. The pipeline, bridge and
    // worker now belong to the claimer alone, so they cannot be shut down twice.
    const CaptureEntry& copy = *r->entry;
    EXPECT_TRUE(copy.claimed);
    EXPECT_TRUE(copy.first_packet_observed);
    EXPECT_FALSE(copy.pipeline);
    EXPECT_FALSE(copy.pcm_bridge);
    EXPECT_FALSE(copy.worker);
    EXPECT_EQ(copy.terminal_slot, owned->entry.terminal_slot);
    // This is the publication entered before the first packet. The claim does not wait for it or
    // clear it.
    EXPECT_EQ(copy.publications_in_progress, 1u);
  }
  // Too late for anything new; the publication in progress may still leave.
  EXPECT_FALSE(enter_capture_publication(h.state, "r1", epoch));
  auto late = scratch_pipeline(dir, "b.webm");
  auto late_sender = *encoder::clone_encoder_sender(late);
  // A refused publication returns the pipeline to its caller, who then has to stop it, as the
  // lines below do.
  auto back = publish_encoder_pipeline(h.state, "r1", epoch, std::move(late), std::move(late_sender));
  ASSERT_TRUE(std::holds_alternative<encoder::EncoderPipeline>(back));
  encoder::stop_encoder_pipeline(std::get<encoder::EncoderPipeline>(back));
  // A returned value means the handles were refused and came back; an empty result would mean they
  // were stored.
  EXPECT_TRUE(publish_worker_handles(h.state, "r1", epoch, WasapiHandle{}).has_value());
  EXPECT_TRUE(leave_capture_publication(h.state, "r1", epoch));
  // The open publication counted 1 and has now left, so the count is 0 although the capture was
  // claimed in between.
  EXPECT_EQ(h.state.registry->lock()->entry->publications_in_progress, 0u);
  EXPECT_TRUE(clone_cleanup_owner(h.state, "r1", epoch));
  EXPECT_FALSE(record_first_packet(h.state, "r1", epoch));
  // The stop has already claimed the capture, so a worker that ends now can neither claim it again
  // nor leave a loss reason.
  EXPECT_FALSE(claim_ended_capture(h.state, "r1", epoch, LossReason::kWorkerExited));
  EXPECT_FALSE(read_recorded_loss_reason(h.state, "r1", epoch)) << "a loss after the claim is not recorded";

  // A second stop while the cleanup runs waits on the same slot.
  auto second = lookup_capture_request(h.state, "r1", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<CaptureLookup::Pending>(second.value));
  EXPECT_EQ(std::get<CaptureLookup::Pending>(second.value).slot, owned->entry.terminal_slot);
  // The bridge holds a sender of the encoder: release it before stopping the encoder.
  std::get<std::shared_ptr<PcmBridge>>(published).reset();
  // The second of the two references to the bridge; the local variant held the other.
  owned->entry.pcm_bridge.reset();
  encoder::stop_encoder_pipeline(*owned->entry.pipeline);
}

TEST(RegistryOps, OperationsActOnlyInTheirStatesAndForTheirCapture) {
  Quiet quiet;
  Harness h;
  const uint64_t epoch = h.admit("r1");
  struct Probe {
    const char* name;
    std::function<bool()> acts;
  };
  // Builds one probe for each operation, all reduced to "did it act". The id and epoch are copied
  // into the lambdas because these outlive the call, while the harness is shared by reference.
  // Publishing a worker is negated: handles that come back mean it did not act. "enter" stands
  // before "leave", so a full pass has a publication to leave.
  auto ops = [&](const std::string& id, uint64_t e) {
    return std::vector<Probe>{
        {"publish worker", [&, id, e] { return !publish_worker_handles(h.state, id, e, WasapiHandle{}).has_value(); }},
        {"enter", [&, id, e] { return enter_capture_publication(h.state, id, e); }},
        {"leave", [&, id, e] { return leave_capture_publication(h.state, id, e); }},
        {"owner", [&, id, e] { return clone_cleanup_owner(h.state, id, e) != nullptr; }},
        {"starting", [&, id, e] { return is_capture_starting(h.state, id, e); }},
        {"live", [&, id, e] { return is_capture_live(h.state, id, e); }},
    };
  };
  // One pair has the right id with a wrong epoch, the other a wrong id with the right epoch.
  // Neither half of the identity is enough alone.
  for (const auto& [id, e] : std::vector<std::pair<std::string, uint64_t>>{{"r1", epoch + 1}, {"r2", epoch}}) {
    for (auto& op : ops(id, e)) EXPECT_FALSE(op.acts()) << op.name << " for " << id << ":" << e;
  }
  // Starting: publications, the owner and "starting" answer; "live" does not.
  std::map<std::string, bool> starting;
  // Runs the probes in list order; the map then compares by name, so a mismatch prints which
  // operation differs.
  for (auto& op : ops("r1", epoch)) starting[op.name] = op.acts();
  EXPECT_EQ(starting, (std::map<std::string, bool>{{"publish worker", true}, {"enter", true}, {"leave", true},
                                                   {"owner", true}, {"starting", true}, {"live", false}}));
  // Live: only "live".
  ASSERT_TRUE(record_first_packet(h.state, "r1", epoch));
  std::map<std::string, bool> live;
  for (auto& op : ops("r1", epoch)) live[op.name] = op.acts();
  EXPECT_EQ(live, (std::map<std::string, bool>{{"publish worker", false}, {"enter", false}, {"leave", false},
                                               {"owner", false}, {"starting", false}, {"live", true}}));
  // Ended by its worker: Closing with the reason recorded; a second reason is ignored.
  auto claimed = claim_ended_capture(h.state, "r1", epoch, LossReason::kEndpointChanged);
  // The claim hands over the entry with its publication gate already closed, so no new publication
  // can start while the cleanup waits for the old ones.
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->publication_gate->closed.load());
  EXPECT_EQ(read_recorded_loss_reason(h.state, "r1", epoch), LossReason::kEndpointChanged);
  // The first reason wins: the second claim is refused and kEndpointChanged stays recorded.
  EXPECT_FALSE(claim_ended_capture(h.state, "r1", epoch, LossReason::kWorkerPanic));
  EXPECT_EQ(read_recorded_loss_reason(h.state, "r1", epoch), LossReason::kEndpointChanged);
  std::map<std::string, bool> closing;
  // While closing, leaving and the cleanup owner still answer. Publications already under way need
  // both to finish or to hand over their work, whereas entering is refused.
  for (auto& op : ops("r1", epoch)) closing[op.name] = op.acts();
  EXPECT_EQ(closing, (std::map<std::string, bool>{{"publish worker", false}, {"enter", false}, {"leave", true},
                                                  {"owner", true}, {"starting", false}, {"live", false}}));
  // Poisoned registry: every operation answers as when it does not act.
  h.state.registry->poison();
  for (auto& op : ops("r1", epoch)) EXPECT_FALSE(op.acts()) << op.name;
  EXPECT_FALSE(read_recorded_loss_reason(h.state, "r1", epoch));
  EXPECT_FALSE(record_first_packet(h.state, "r1", epoch));
}

TEST(RegistryOps, PublicationCountSaturates) {
  Quiet quiet;
  Harness h;
  const uint64_t epoch = h.admit("r1");
  // Leaving without having entered still answers true, since the answer tells whether the capture
  // matched and not whether the count changed.
  EXPECT_TRUE(leave_capture_publication(h.state, "r1", epoch));
  EXPECT_EQ(h.state.registry->lock()->entry->publications_in_progress, 0u) << "never below 0";
  {
    auto r = h.state.registry->lock();
    // Sets the count to its largest value directly, as reaching it by entering is out of the
    // question.
    r->entry->publications_in_progress = std::numeric_limits<uint64_t>::max();
  }
  EXPECT_TRUE(enter_capture_publication(h.state, "r1", epoch));
  // The count stays at the maximum. Wrapping round to 0 would make it look as if no publication
  // were in progress.
  EXPECT_EQ(h.state.registry->lock()->entry->publications_in_progress, std::numeric_limits<uint64_t>::max());
}

TEST(StopLookup, AnswersByRegistryThenTombstones) {
  Quiet quiet;
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string id;
    // Empty when the request names just the id. The lookup then has to find a single match by
    // itself.
    std::optional<uint64_t> epoch;
    const char* kind;  // owned, terminal, pending, stale
    std::optional<StaleReason> reason;
  };
  // Two finished captures share one id, with epochs 1 and 2. Without an epoch the lookup cannot
  // choose and answers stale; with epoch 2 it finds the second record.
  auto commit_twice = [](Harness& h) {
    committed(h, "dup");
    committed(h, "dup");
  };
  // Each case gets a new harness, so its first admission has epoch 1 and asking for 2 is a
  // mismatch. When nothing matches, the reason depends on admission: kNoMatch normally,
  // kRestartRequired when admission is exhausted or poisoned. A poisoned registry or tombstone
  // store still gives kNoMatch.
  const Case cases[] = {
      {"unknown, no epoch", [](Harness&) {}, "nope", std::nullopt, "stale", StaleReason::kNoMatch},
      {"unknown, no epoch, exhausted", [](Harness& h) { h.state.admission->lock()->exhausted = true; }, "nope",
       std::nullopt, "stale", StaleReason::kRestartRequired},
      {"unknown with epoch", [](Harness&) {}, "nope", 4, "stale", StaleReason::kNoMatch},
      {"unknown with epoch, exhausted", [](Harness& h) { h.state.admission->lock()->exhausted = true; }, "nope", 4,
       "stale", StaleReason::kRestartRequired},
      {"running, other epoch", [](Harness& h) { h.admit("run"); }, "run", 2, "stale", StaleReason::kNoMatch},
      {"running, no epoch", [](Harness& h) { h.admit("run"); }, "run", std::nullopt, "owned", std::nullopt},
      {"running, its epoch", [](Harness& h) { h.admit("run"); }, "run", 1, "owned", std::nullopt},
      {"closing", [](Harness& h) { h.admit_and_claim("run"); }, "run", 1, "pending", std::nullopt},
      {"committed, its epoch", [](Harness& h) { committed(h, "done"); }, "done", 1, "terminal", std::nullopt},
      {"committed, no epoch", [](Harness& h) { committed(h, "done"); }, "done", std::nullopt, "terminal", std::nullopt},
      {"two records of one id, no epoch", commit_twice, "dup", std::nullopt, "stale", StaleReason::kNoMatch},
      {"two records of one id, no epoch, exhausted",
       [&](Harness& h) {
         commit_twice(h);
         h.state.admission->lock()->exhausted = true;
       },
       "dup", std::nullopt, "stale", StaleReason::kRestartRequired},
      {"two records of one id, with epoch", commit_twice, "dup", 2, "terminal", std::nullopt},
      {"retired but not evicted",
       [](Harness& h) {
         committed(h, "done", "s1");
         // The record is acknowledged first and then retired, with the same token and the same
         // "s1" it was committed with. The token joins the id and the epoch: "terminal:done:1".
         // Retiring does not remove the record, so a late stop still gets its result.
         ASSERT_TRUE(ack_terminal(h.state, "done", 1, "terminal:done:1", "s1").ok());
         ASSERT_TRUE(retire_terminal(h.state, "done", 1, "terminal:done:1", "s1").ok());
       },
       "done", 1, "terminal", std::nullopt},
      {"admission poisoned", [](Harness& h) { h.state.admission->poison(); }, "x", 3, "stale",
       StaleReason::kRestartRequired},
      {"registry poisoned", [](Harness& h) { h.state.registry->poison(); }, "x", 3, "stale", StaleReason::kNoMatch},
      {"tombstones poisoned", [](Harness& h) { h.state.tombstones->poison(); }, "x", 3, "stale",
       StaleReason::kNoMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    auto r = lookup_capture_request(h.state, c.id, c.epoch);
    // Turns the variant into a word for the comparison. Anything that is not one of the three
    // named types falls through to "stale", so a new alternative needs its own line here or it
    // would be reported under that name.
    const char* kind = std::visit(
        [](const auto& v) -> const char* {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, CaptureLookup::Owned>) return "owned";
          if constexpr (std::is_same_v<T, CaptureLookup::Terminal>) return "terminal";
          if constexpr (std::is_same_v<T, CaptureLookup::Pending>) return "pending";
          return "stale";
        },
        r.value);
    // Compares the text; a plain equality check would compare the pointers.
    EXPECT_STREQ(kind, c.kind);
    if (auto* s = std::get_if<CaptureLookup::Stale>(&r.value)) {
      // A stale answer repeats the request as it was asked, including a missing epoch, so the
      // caller can match the answer to its question.
      EXPECT_EQ(s->capture_request_id, c.id);
      EXPECT_EQ(s->epoch, c.epoch);
      EXPECT_EQ(s->reason, c.reason);
    }
    if (auto* t = std::get_if<CaptureLookup::Terminal>(&r.value)) {
      EXPECT_EQ(t->record.capture_request_id, c.id);
    }
    if (std::holds_alternative<CaptureLookup::Owned>(r.value)) {
      // An owned answer implies the claim has already happened, so the registry must no longer
      // show the capture as running.
      EXPECT_EQ(h.registry_state(), RegistryState::kClosing);
    }
  }
}

TEST(StopAndJoinWorker, ReportsReasonsAndPanics) {
  // A worker that ended by a fatal error with no reason recorded.
  {
    WasapiHandle handle;
    // Copied before the handle is moved into the join, so the gate can still be examined
    // afterwards. The later blocks do the same.
    auto gate = handle.start_gate;
    auto t = spawn_thread<std::monostate>(default_spawner(), "wasapi-system-audio",
                                          []() -> std::monostate { fatal("worker broke"); });
    ASSERT_TRUE(t.ok());
    handle.thread = std::move(*t);
    ::testing::internal::CaptureStderr();
    WorkerLoss loss = stop_and_join_worker(std::move(handle));
    ::testing::internal::GetCapturedStderr();
    // With no reason recorded by the worker, the join supplies kWorkerPanic from the way the
    // thread ended.
    EXPECT_EQ(loss.end_reason, LossReason::kWorkerPanic);
    EXPECT_FALSE(loss.degradation_reason);
    // The gate is abandoned even though this worker did not wait on it: the join does so for any
    // gate still pending.
    EXPECT_EQ(*gate->state.lock(), StartGateState::kAbandoned);
  }
  // A worker waiting on its gate leaves when the gate is abandoned; recorded reasons stay.
  {
    WasapiHandle handle;
    auto gate = handle.start_gate;
    auto stop = handle.stop_flag;
    {
      auto o = handle.outcome->lock();
      // Both reasons are recorded before the thread starts, and the worker ends normally, so the
      // join has to return them unchanged.
      o->end_reason = LossReason::kInitFailed;
      o->degradation_reason = LossReason::kDataDiscontinuity;
    }
    auto t = spawn_thread<std::monostate>(default_spawner(), "wasapi-system-audio", [gate] {
      auto g = gate->state.lock();
      // The worker leaves only once the gate is no longer pending. If the join did not abandon the
      // gate first, it would wait for this thread forever. The predicate also covers a gate that
      // changes before the wait begins.
      gate->changed.wait(g.native(), [&] { return *g != StartGateState::kPending; });
      return std::monostate{};
    });
    ASSERT_TRUE(t.ok());
    handle.thread = std::move(*t);
    WorkerLoss loss = stop_and_join_worker(std::move(handle));
    EXPECT_EQ(loss.end_reason, LossReason::kInitFailed);
    EXPECT_EQ(loss.degradation_reason, LossReason::kDataDiscontinuity);
    EXPECT_TRUE(stop->load());
  }
  // An opened gate stays open; a poisoned outcome lock is read all the same.
  {
    WasapiHandle handle;
    // No thread is attached in this block, so the join has nothing to wait for and just collects
    // the outcome.
    open_start_gate(*handle.start_gate);
    handle.outcome->poison();
    // Writing through the poisoned lock works, and the join reads the same way: a reason noted
    // before a failure is worth more than none.
    handle.outcome->lock()->end_reason = LossReason::kWorkerExited;
    auto gate = handle.start_gate;
    WorkerLoss loss = stop_and_join_worker(std::move(handle));
    EXPECT_EQ(loss.end_reason, LossReason::kWorkerExited);
    EXPECT_EQ(*gate->state.lock(), StartGateState::kOpen);
  }
}

TEST(CleanupHandleTest, PhasesMoveOnlyForward) {
  using P = CleanupPhase;
  struct Case {
    P from, to;
    bool allowed;
  };
  // The order is pending, bridge closed, finalizing, probing, finished. Probing may be left out,
  // so finalizing can go straight to finished, but closing the bridge may not be skipped. Moving
  // backwards or repeating the finished phase is refused.
  const Case cases[] = {
      {P::kPending, P::kBridgeClosed, true},   {P::kPending, P::kFinalizing, false},
      {P::kBridgeClosed, P::kFinalizing, true}, {P::kBridgeClosed, P::kPending, false},
      {P::kFinalizing, P::kProbing, true},     {P::kFinalizing, P::kFinished, true},
      {P::kProbing, P::kFinished, true},       {P::kProbing, P::kFinalizing, false},
      {P::kFinished, P::kPending, false},      {P::kFinished, P::kFinished, false},
  };
  for (const auto& c : cases) {
    CleanupPhaseCell cell(c.from);
    EXPECT_EQ(advance_cleanup_phase(cell, c.to), c.allowed) << int(c.from) << "->" << int(c.to);
    // A refused move must leave the phase as it was.
    EXPECT_EQ(read_cleanup_phase(cell), c.allowed ? c.to : c.from);
  }
  CleanupPhaseCell cell(P::kPending);
  // Completing goes from pending to finished in one step, without the phases between.
  complete_cleanup_phase(cell);
  EXPECT_EQ(read_cleanup_phase(cell), P::kFinished);
  CleanupPhaseCell poisoned(P::kPending);
  poisoned.poison();
  EXPECT_FALSE(advance_cleanup_phase(poisoned, P::kBridgeClosed));
  // Completing has no visible effect on a poisoned cell: it does not read as finished afterwards.
  complete_cleanup_phase(poisoned);
  EXPECT_EQ(read_cleanup_phase(poisoned), P::kFinalizing) << "a poisoned phase reads as finalizing";
}

TEST(CleanupHandleTest, ThreadDeliversItsRecordBeforeFinishing) {
  const auto& clock = system_monotonic_clock();
  CaptureEntry e = CaptureEntry::identity("r1", "s1", 1);
  const auto record = stopped_record(e);
  RecordingSpawner spawner;
  // The job moves the phase only as far as finalizing. The finished phase checked below is
  // therefore set by the code around the job, after the job has returned its record.
  CleanupHandle handle = start_cleanup_thread(
      [record](const std::shared_ptr<CleanupPhaseCell>& phase) {
        advance_cleanup_phase(*phase, CleanupPhase::kBridgeClosed);
        advance_cleanup_phase(*phase, CleanupPhase::kFinalizing);
        return record;
      },
      spawner);
  EXPECT_EQ(spawner.names(), std::vector<std::string>{kCleanupThreadName});
  EXPECT_FALSE(has_unspawned_cleanup_job(handle));
  // The 60 seconds are an upper limit for a slow machine; the call returns as soon as the record
  // arrives.
  EXPECT_EQ(receive_cleanup_terminal_until(handle, clock.now() + 60s, clock), record);
  // The record is delivered once: the receive above took it, so nothing is left for a second one.
  EXPECT_FALSE(try_receive_cleanup_terminal(handle));
  // The shared phase is kept because the join consumes the handle. It is read after the join,
  // since a delivered record alone does not prove that the thread has reached its end.
  auto phase = handle.phase;
  join_cleanup_thread(std::move(handle));
  EXPECT_EQ(read_cleanup_phase(*phase), CleanupPhase::kFinished);

  // No thread: the job waits in the handle; a wait returns at once.
  spawner.fail_next(kCleanupThreadName, "no threads");
  CleanupHandle unspawned = start_cleanup_thread(
      [record](const std::shared_ptr<CleanupPhaseCell>&) { return record; }, spawner);
  EXPECT_TRUE(has_unspawned_cleanup_job(unspawned));
  EXPECT_FALSE(receive_cleanup_terminal_until(unspawned, clock.now() + 60s, clock));
  // A thread that was not started does not count as released, so the handle still has work to do.
  EXPECT_FALSE(cleanup_thread_released(unspawned));
  // The retry starts the job kept in the same handle, and its record then arrives by the usual
  // route.
  EXPECT_TRUE(retry_unspawned_cleanup(unspawned, spawner));
  EXPECT_EQ(receive_cleanup_terminal_until(unspawned, clock.now() + 60s, clock), record);
  join_cleanup_thread(std::move(unspawned));
}

TEST(CaptureParts, PublicationGateAndCleanupOwner) {
  PublicationGate gate;
  const auto& clock = system_monotonic_clock();
  EXPECT_TRUE(enter_publication(gate));
  // The deadline is already one second past and one publication is open, so the call gives up at
  // once and the test does not sleep.
  EXPECT_FALSE(wait_publications_done_until(gate, clock.now() - 1s, clock));
  // Leaves from another thread while this one waits. The result is the same whichever comes first,
  // since the wait looks at the count and not just at the wake-up.
  std::thread leaver([&] { leave_publication(gate); });
  EXPECT_TRUE(wait_publications_done(gate));
  leaver.join();
  // One leave too many: the count stays at 0, as it does for the counter in the registry entry.
  leave_publication(gate);
  EXPECT_EQ(*gate.count.lock(), 0u);
  close_publication_gate(gate);
  EXPECT_FALSE(enter_publication(gate));

  CleanupOwner owner;
  std::vector<int> order;
  hand_over_to_cleanup(owner, [&] { order.push_back(1); });
  hand_over_to_cleanup(owner, [&] { order.push_back(2); });
  // Work handed over before the cleanup has run is only stored. Running the cleanup then performs
  // it in the order it was handed over, 1 before 2.
  EXPECT_TRUE(order.empty());
  run_deferred_cleanup(owner);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  hand_over_to_cleanup(owner, [&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "after the cleanup ran, work runs at once";
  CleanupOwner poisoned;
  poisoned.actions.poison();
  // With a poisoned list the work cannot be stored for later, so it runs at once and is not lost.
  hand_over_to_cleanup(poisoned, [&] { order.push_back(4); });
  EXPECT_EQ(order.back(), 4);

  StartGate start;
  open_start_gate(start);
  // Abandoning affects a gate that is still pending. Once opened it stays open, so a worker
  // already let through does not see the decision reversed.
  abandon_start_gate(start);
  EXPECT_EQ(*start.state.lock(), StartGateState::kOpen);
}

}  // namespace
}  // namespace vr::audio
