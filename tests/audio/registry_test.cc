// The capture registry: its state machine, admission's rules in order, and the
// operations on the admitted capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "audio/registry.h"
#include "audio_fixture.h"

namespace vr::audio {
namespace {

using messages::LossReason;
using messages::StaleReason;
using messages::StartRejectReason;
using testing::Harness;
using R = RegistryState;
using E = CaptureEvent;

// Builds a registry by hand in the wanted state, without going through admission, so the state
// machine can be tested alone. The entry is always request "req", session "s1", epoch 7, so an
// event must name "req" and 7 to reach it. For kEmpty no entry is set, and callers must not
// dereference it.
CaptureRegistry slot_in(R state, bool first_packet = false, std::optional<LossReason> loss = std::nullopt) {
  CaptureRegistry slot;
  slot.state = state;
  if (state != R::kEmpty) {
    slot.entry = CaptureEntry::admitted("req", "s1", 7);
    slot.entry->first_packet_observed = first_packet;
    slot.entry->loss_reason = loss;
  }
  return slot;
}

TEST(CaptureStateMachine, TransitionsByStateAndEvent) {
  struct Case {
    R from;
    E event;
    bool applied;
    R to;
  };
  // Four states times three events give these twelve rows, five of them applied. kClosing accepts
  // nothing more, and kLive refuses a further packet because the first one has already done its
  // work.
  const Case cases[] = {
      {R::kEmpty, E::kPacketObserved, false, R::kEmpty},    {R::kEmpty, E::kStopRequested, false, R::kEmpty},
      {R::kEmpty, E::kWorkerEnded, false, R::kEmpty},       {R::kStarting, E::kPacketObserved, true, R::kLive},
      {R::kStarting, E::kStopRequested, true, R::kClosing}, {R::kStarting, E::kWorkerEnded, true, R::kClosing},
      {R::kLive, E::kPacketObserved, false, R::kLive},      {R::kLive, E::kStopRequested, true, R::kClosing},
      {R::kLive, E::kWorkerEnded, true, R::kClosing},       {R::kClosing, E::kPacketObserved, false, R::kClosing},
      {R::kClosing, E::kStopRequested, false, R::kClosing}, {R::kClosing, E::kWorkerEnded, false, R::kClosing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(registry_state_name(c.from)) + " event " + std::to_string(static_cast<int>(c.event)));
    CaptureRegistry slot = slot_in(c.from);
    // The loss reason is passed with each event, not just with kWorkerEnded, so the last check in
    // the loop proves that the other events ignore it.
    EXPECT_EQ(advance_capture_state(slot, "req", 7, c.event, LossReason::kEndpointChanged), c.applied);
    EXPECT_EQ(slot.state, c.to);
    if (c.from == R::kEmpty) continue;
    // An applied event leaves exactly one trace in the entry, and a refused one leaves none. The
    // kLive row with kPacketObserved shows this: slot_in left the flag false, and it stays false
    // although the state is already kLive.
    EXPECT_EQ(slot.entry->first_packet_observed, c.applied && c.event == E::kPacketObserved);
    EXPECT_EQ(slot.entry->claimed, c.applied && c.event == E::kStopRequested);
    EXPECT_EQ(slot.entry->loss_reason.has_value(), c.applied && c.event == E::kWorkerEnded);
  }
}

TEST(CaptureStateMachine, OtherCaptureAndFirstLossAreRespected) {
  // A stop request with the right id and epoch is applied in both of these states, so a refusal
  // here can only come from the mismatch.
  for (R state : {R::kStarting, R::kLive}) {
    CaptureRegistry slot = slot_in(state);
    EXPECT_FALSE(advance_capture_state(slot, "req", 8, E::kStopRequested)) << "another epoch";
    EXPECT_FALSE(advance_capture_state(slot, "other", 7, E::kStopRequested)) << "another id";
    EXPECT_EQ(slot.state, state);
  }
  // The entry already carries a loss when the worker ends. The event is still applied and returns
  // true, but its own reason is dropped.
  CaptureRegistry slot = slot_in(R::kLive, true, LossReason::kDataDiscontinuity);
  EXPECT_TRUE(advance_capture_state(slot, "req", 7, E::kWorkerEnded, LossReason::kWorkerExited));
  EXPECT_EQ(slot.entry->loss_reason, LossReason::kDataDiscontinuity) << "the first recorded loss stays";
}

// Admission's rules, in the order they apply: each case sets up the state that makes
// one rule decide, with every later rule also set up to decide otherwise.
TEST(Admission, RulesApplyInOrder) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::optional<StartRejectReason> reason;  // nothing: admitted
    bool restart_required;
  };
  // Leaves a capture in the slot, which alone would give kBusy. Rows that expect another reason
  // use it to show that their rule is checked earlier.
  auto occupy = [](Harness& h) { h.admit("earlier"); };
  const Case cases[] = {
      {"lock contended",
       [&](Harness& h) {
         h.lock->push(LockPrimitive::Try::kWouldBlock);
         h.state = h.make();
         h.lock->push(LockPrimitive::Try::kWouldBlock);
         // This must follow the assignment from h.make(), which replaces the whole state and would
         // discard the flag. With the flag set, a wrong order of rules would answer
         // kQuarantineExhausted.
         h.state.admission->lock()->exhausted = true;
       },
       StartRejectReason::kProcessLockUnavailable, true},
      {"admission state poisoned",
       [&](Harness& h) {
         h.state.admission->poison();
       },
       StartRejectReason::kInvalidState, true},
      {"exhausted",
       [&](Harness& h) {
         occupy(h);
         h.state.admission->lock()->exhausted = true;
         // The token and the occupied slot would both answer kBusy without a restart, so the
         // expected result shows that the exhausted flag is read before them.
         h.state.admission->lock()->active_reconciliation_token = 3;
       },
       StartRejectReason::kQuarantineExhausted, true},
      {"quarantine full",
       [&](Harness& h) {
         // The count is enough by itself: the exhausted flag is not set here. The active token
         // would otherwise lead to kBusy.
         h.state.admission->lock()->quarantine_count = 4;
         h.state.admission->lock()->active_reconciliation_token = 3;
       },
       StartRejectReason::kQuarantineExhausted, true},
      {"reconciliation in progress",
       [&](Harness& h) {
         occupy(h);
         h.state.admission->lock()->active_reconciliation_token = 3;
       },
       StartRejectReason::kBusy, false},
      {"registry poisoned",
       [&](Harness& h) {
         // An epoch counter past the limit would answer kQuarantineExhausted with a restart.
         // Getting kInvalidState without one shows that the registry is examined before the epoch.
         h.state.admission->lock()->next_epoch = kMaxEpoch + 1;
         h.state.registry->poison();
       },
       StartRejectReason::kInvalidState, false},
      {"capture starting", [&](Harness& h) { occupy(h); }, StartRejectReason::kBusy, false},
      {"capture closing",
       [&](Harness& h) {
         occupy(h);
         (void)lookup_capture_request(h.state, "earlier", 1);
         // The lookup claims the capture, which moves it to kClosing; epoch 1 is the first one a
         // new harness hands out. A failed ASSERT leaves only this lambda, so the row would still
         // go on to the admission.
         ASSERT_EQ(h.registry_state(), R::kClosing);
       },
       StartRejectReason::kBusy, false},
      {"epochs used up", [&](Harness& h) { h.state.admission->lock()->next_epoch = kMaxEpoch + 1; },
       StartRejectReason::kQuarantineExhausted, true},
      {"epoch counter wrapped to 0", [&](Harness& h) { h.state.admission->lock()->next_epoch = 0; },
       StartRejectReason::kQuarantineExhausted, true},
      {"fresh", [](Harness&) {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own harness, because poisoned locks, tokens and queued lock results would
    // otherwise carry over into the next row.
    Harness h;
    c.setup(h);
    ::testing::internal::CaptureStderr();
    auto a = admit_capture(h.state, "req", "s1");
    ::testing::internal::GetCapturedStderr();
    if (!c.reason) {
      ASSERT_TRUE(a.admitted());
      EXPECT_EQ(std::get<StartAdmission::Admitted>(a.value).epoch, 1u);
      EXPECT_EQ(h.registry_state(), R::kStarting);
      continue;
    }
    ASSERT_FALSE(a.admitted());
    const auto& r = std::get<StartAdmission::Rejected>(a.value);
    // The rejection names the request that was refused, not "earlier", which may be holding the
    // slot.
    EXPECT_EQ(r.capture_request_id, "req");
    EXPECT_EQ(r.reason, *c.reason);
    EXPECT_EQ(r.restart_required, c.restart_required);
  }
}

TEST(Admission, EpochsGrowAndTheLastOneSetsExhausted) {
  Harness h;
  ::testing::internal::CaptureStderr();
  for (uint64_t want = 1; want <= 3; ++want) {
    CaptureEntry e = h.admit_and_claim("r" + std::to_string(want));
    EXPECT_EQ(e.epoch, want);
    // The commit frees the slot. Without it the next round would be refused with kBusy instead of
    // receiving the next epoch.
    ASSERT_TRUE(commit_capture_terminal(h.state, e, testing::stopped_record(e)));
  }
  // Moves the counter straight to its last usable value. That epoch is still handed out, and only
  // the admission after it is refused.
  h.state.admission->lock()->next_epoch = kMaxEpoch;
  EXPECT_EQ(h.admit("last"), kMaxEpoch);
  auto e = lookup_capture_request(h.state, "last", kMaxEpoch);
  auto& owned = std::get<CaptureLookup::Owned>(e.value).entry;
  // Once this commit has emptied the slot, the refusal of "beyond" cannot be a kBusy and must come
  // from the epochs running out.
  ASSERT_TRUE(commit_capture_terminal(h.state, owned, testing::stopped_record(owned)));
  auto a = admit_capture(h.state, "beyond", "s1");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a.admitted());
  EXPECT_EQ(std::get<StartAdmission::Rejected>(a.value).reason, StartRejectReason::kQuarantineExhausted);
  EXPECT_TRUE(h.admission().exhausted);
  EXPECT_EQ(h.admission().next_epoch, kMaxEpoch + 1) << "a refused admission does not move the counter";
}

}  // namespace
}  // namespace vr::audio
