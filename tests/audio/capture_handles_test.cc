/*
 * Drives the small synchronization pieces of a capture one at a time: a start gate, write-once
 * outcome slots, a deferred-cleanup queue, a publication counter, cleanup phases with their thread
 * handle, and the bridge that carries PCM to the encoder. Each test builds fresh objects, makes
 * the calls in an order that matters and reads the state back. A second thread comes in where a
 * blocking wait has to be woken or a cleanup job has to run. Several tests also poison a lock by
 * hand and fix what each piece answers then. The encoder is played by the receiving end of a
 * channel.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_handles.h"
#include "audio/cleanup_handle.h"
#include "audio/pcm_bridge.h"
#include "platform/threads.h"

namespace vr::audio {
namespace {

using encoder::EncoderMessage;
using namespace std::chrono_literals;

// ----- StartGate -------------------------------------------------------------------

TEST(StartGateTest, LeavesPendingOnceAndWakesTheWaiter) {
  StartGate opened;
  std::thread waiter;
  bool result = false;
  // The thread may reach wait() before or after open() runs. Both orders must give true, so the
  // test needs no sleep to force one of them.
  waiter = std::thread([&] { result = opened.wait(); });
  EXPECT_TRUE(opened.open());
  // result is a plain bool written by the other thread, so it may be read only after the join.
  waiter.join();
  EXPECT_TRUE(result);
  // Abandon after open does nothing: the gate stays open.
  abandon_start_gate(opened);
  EXPECT_EQ(opened.state(), StartGate::kOpen);
  EXPECT_TRUE(opened.wait());

  // The reverse order: abandon() decides first, so the later open() reports false and wait()
  // answers false on this same thread without blocking.
  StartGate abandoned;
  EXPECT_TRUE(abandoned.abandon());
  EXPECT_FALSE(abandoned.open());
  EXPECT_FALSE(abandoned.wait());
}

TEST(CaptureOutcomeStateTest, FirstReasonOfEachSlotStays) {
  CaptureOutcomeState s;
  EXPECT_EQ(s.read(), CaptureOutcome{});
  // The end and degradation slots are independent, and in each the first write wins. kWorkerPanic
  // and kWorkerExited come second, so neither shows up in the outcome.
  s.set_end_reason_once(LossReason::kEndpointChanged);
  s.set_end_reason_once(LossReason::kWorkerPanic);
  s.set_degradation_reason_once(LossReason::kDataDiscontinuity);
  s.set_degradation_reason_once(LossReason::kWorkerExited);
  EXPECT_EQ(s.read(), (CaptureOutcome{LossReason::kEndpointChanged, LossReason::kDataDiscontinuity}));
}

// ----- CleanupOwner ----------------------------------------------------------------

TEST(CleanupOwnerTest, QueuesWhileOpenRunsInOrderThenRunsAtOnce) {
  CleanupOwner owner;
  std::vector<int> ran;
  owner.hand_over([&] { ran.push_back(1); });
  owner.hand_over([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  // Closes the owner and drains the queue in the order of handing over, giving 1, 2. From here on
  // hand_over() runs its work on the spot.
  run_deferred_cleanup(owner);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(owner.closed());
  owner.hand_over([&] { ran.push_back(3); });  // closed: runs now
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  run_deferred_cleanup(owner);  // nothing left to run
  EXPECT_EQ(ran.size(), 3u);
}

TEST(CleanupOwnerTest, PoisonedOwnerRunsHandedOverWorkAtOnce) {
  CleanupOwner owner;
  // run_deferred_cleanup is not called here: work given to a poisoned owner must not sit in a
  // queue, so the count is already 1 after hand_over().
  owner.poison_for_test();
  int ran = 0;
  owner.hand_over([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// ----- PublicationGate -------------------------------------------------------------

TEST(PublicationGateTest, CountsPublicationsAndRefusesOnceClosed) {
  PublicationGate gate;
  EXPECT_TRUE(gate.enter_publication());
  EXPECT_TRUE(gate.enter_publication());
  EXPECT_EQ(gate.in_progress(), 2u);
  // A deadline of now turns the wait into a poll: two publications are in progress, so it answers
  // false without blocking.
  EXPECT_FALSE(gate.wait_publications_done_until(std::chrono::steady_clock::now()));
  gate.leave_publication();
  // Closing with one of the two publications still in progress refuses newcomers but keeps the
  // count at 1. The untimed wait below therefore returns only once the leaver thread brings it to
  // 0.
  gate.close();
  EXPECT_FALSE(gate.enter_publication());
  std::thread leaver([&] { gate.leave_publication(); });
  EXPECT_TRUE(gate.wait_publications_done());
  leaver.join();
  // The count is unsigned, so a surplus leave has to stop at 0. Wrapping around would make each
  // later wait see publications that do not exist.
  gate.leave_publication();  // never below zero
  EXPECT_EQ(gate.in_progress(), 0u);
  // The deadline has passed here too, yet the answer is true: a count of 0 matters more than the
  // time.
  EXPECT_TRUE(gate.wait_publications_done_until(std::chrono::steady_clock::now()));
}

TEST(PublicationGateTest, PoisonedGateRefusesAndCountsAsNotDone) {
  PublicationGate gate;
  gate.poison_for_test();
  // Nothing is in progress, but a poisoned gate cannot vouch for that, so both waits answer false.
  // The one hour deadline would stall the test if the timed wait did not give up at once.
  EXPECT_FALSE(gate.enter_publication());
  EXPECT_FALSE(gate.wait_publications_done());
  EXPECT_FALSE(gate.wait_publications_done_until(std::chrono::steady_clock::now() + 1h));
}

// ----- Cleanup phases and handle ---------------------------------------------------

TEST(CleanupPhaseTest, AllowedStepsOnly) {
  using P = CleanupPhase;
  const std::vector<P> all = {P::kPending, P::kBridgeClosed, P::kFinalizing, P::kProbing, P::kFinished};
  // Five of the 25 pairs are allowed. kFinalizing has two ways out because probing may be left
  // out; staying in the same phase counts as a refused step.
  auto allowed = [](P from, P to) {
    return (from == P::kPending && to == P::kBridgeClosed) || (from == P::kBridgeClosed && to == P::kFinalizing) ||
           (from == P::kFinalizing && to == P::kProbing) || (from == P::kFinalizing && to == P::kFinished) ||
           (from == P::kProbing && to == P::kFinished);
  };
  for (P from : all) {
    for (P to : all) {
      // A new cell for each pair keeps one accepted step from changing the starting phase of the
      // next pair.
      PhaseCell cell(from);
      EXPECT_EQ(advance_cleanup_phase(cell, to), allowed(from, to))
          << static_cast<int>(from) << "->" << static_cast<int>(to);
      EXPECT_EQ(read_cleanup_phase(cell), allowed(from, to) ? to : from);
    }
  }
}

TEST(CleanupPhaseTest, CompleteSkipsProbingAndPoisonReadsAsFinalizing) {
  PhaseCell cell(CleanupPhase::kPending);
  // Goes from kPending to kFinished in one call, a jump that advance_cleanup_phase refuses.
  complete_cleanup_phase(cell);
  EXPECT_EQ(read_cleanup_phase(cell), CleanupPhase::kFinished);
  PhaseCell probing(CleanupPhase::kProbing);
  complete_cleanup_phase(probing);
  EXPECT_EQ(read_cleanup_phase(probing), CleanupPhase::kFinished);
  PhaseCell poisoned(CleanupPhase::kPending);
  // The cell held kPending, but once poisoned it reads as kFinalizing, and neither advancing nor
  // completing changes that. A reader thus never takes a poisoned cleanup for a finished one.
  poisoned.poison();
  EXPECT_FALSE(advance_cleanup_phase(poisoned, CleanupPhase::kBridgeClosed));
  complete_cleanup_phase(poisoned);
  EXPECT_EQ(read_cleanup_phase(poisoned), CleanupPhase::kFinalizing);
}

// Fills in just the id, which is enough to tell which job's record came through the channel.
messages::TerminalRecord record_named(std::string id) {
  messages::TerminalRecord r;
  r.capture_request_id = std::move(id);
  return r;
}

TEST(CleanupHandleTest, ThreadRunsTheJobAndHandsItsRecordOverBeforeFinishing) {
  RecordingSpawner spawner;
  std::string thread_name;
  // The job runs on the new thread and writes thread_name by reference, so the name is checked
  // only after the join below.
  CleanupHandle h = CleanupHandle::spawn(
      [&](const std::shared_ptr<PhaseCell>& phase) {
        thread_name = current_thread_name();
        EXPECT_TRUE(advance_cleanup_phase(*phase, CleanupPhase::kBridgeClosed));
        return record_named("r1");
      },
      spawner);
  EXPECT_FALSE(has_unspawned_cleanup_job(h));
  // The 60 seconds are an upper limit; the wait ends as soon as the job's record arrives.
  auto rec = receive_cleanup_terminal_until(h, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->capture_request_id, "r1");
  join_cleanup_thread(std::move(h));
  EXPECT_EQ(thread_name, kCleanupThreadName);
  EXPECT_EQ(spawner.names(), std::vector<std::string>{kCleanupThreadName});
}

TEST(CleanupHandleTest, UnstartedThreadKeepsTheJobAndYieldsNoRecord) {
  RecordingSpawner spawner;
  spawner.fail_next(kCleanupThreadName, "no threads left");
  bool ran = false;
  CleanupHandle h = CleanupHandle::spawn(
      [&](const std::shared_ptr<PhaseCell>&) {
        ran = true;
        return record_named("r");
      },
      spawner);
  // A failed spawn does not lose the job: it stays in the handle, where a later attempt can pick
  // it up.
  EXPECT_TRUE(has_unspawned_cleanup_job(h));
  // The channel has no sender: no wait, no record.
  EXPECT_FALSE(receive_cleanup_terminal_until(h, std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(read_cleanup_phase(h), CleanupPhase::kPending);
  // With no thread to join this returns, and it must not run the kept job itself; ran stays false.
  join_cleanup_thread(std::move(h));
  EXPECT_FALSE(ran);
}

TEST(CleanupHandleTest, JobEndingByFatalErrorSendsNothingAndLeavesItsPhase) {
  CleanupHandle h = CleanupHandle::spawn(
      [](const std::shared_ptr<PhaseCell>& phase) -> messages::TerminalRecord {
        advance_cleanup_phase(*phase, CleanupPhase::kBridgeClosed);
        // The error has to stay inside the cleanup thread. The receiver then gets no record well
        // before its one hour deadline, and the phase remains at the last step taken,
        // kBridgeClosed.
        throw std::runtime_error("boom");
      },
      default_spawner());
  EXPECT_FALSE(receive_cleanup_terminal_until(h, std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(read_cleanup_phase(h), CleanupPhase::kBridgeClosed);
  join_cleanup_thread(std::move(h));
}

// ----- PcmBridge -------------------------------------------------------------------

TEST(PcmBridgeTest, AdmissionsAreCountedUntilEndedAndRefusedOnceSealed) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto bridge = new_pcm_bridge(tx);
  // Gives up the test's own sender, so the channel can report kDisconnected at the end once the
  // bridge has let go of its own.
  tx.reset();
  AdmissionResult a = begin_pcm_admission(bridge);
  ASSERT_TRUE(std::holds_alternative<PcmAdmission>(a));
  EXPECT_EQ(bridge->in_flight(), 1u);
  EXPECT_EQ(bridge->wait_drained_until(std::chrono::steady_clock::now()).value(), false);
  // Sealing stops new admissions only. The one already held may still deliver, which is why the
  // delivery below succeeds.
  ASSERT_TRUE(bridge->seal());
  EXPECT_TRUE(std::holds_alternative<AdmissionSealed>(begin_pcm_admission(bridge)));
  // Abort waits for nothing in flight.
  EXPECT_EQ(bridge->abort_encoder().value(), false);
  // Delivery consumes the admission and takes in_flight from 1 to 0. Only then does
  // abort_encoder() answer true, so Abort reaches the encoder after the samples.
  EXPECT_EQ(deliver_pcm(std::move(std::get<PcmAdmission>(a)), {0.5f}), DeliverOutcome::kDelivered);
  EXPECT_EQ(bridge->in_flight(), 0u);
  EXPECT_TRUE(bridge->wait_drained());
  EXPECT_EQ(bridge->abort_encoder().value(), true);
  EXPECT_EQ(bridge->abort_encoder().value(), false);  // at most once
  std::optional<EncoderMessage> m;
  ASSERT_EQ(rx.try_recv(m), RecvStatus::kValue);
  EXPECT_TRUE(std::holds_alternative<EncoderMessage::Samples>(m->body));
  ASSERT_EQ(rx.try_recv(m), RecvStatus::kValue);
  EXPECT_TRUE(std::holds_alternative<EncoderMessage::Abort>(m->body));
  // Every sender is gone now.
  EXPECT_EQ(rx.try_recv(m), RecvStatus::kDisconnected);
}

TEST(PcmBridgeTest, FirstDeliverySendsTheGapAsSilenceAndClosedSenderRefuses) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto bridge = new_pcm_bridge(tx);
  tx.reset();
  auto a = std::get<PcmAdmission>(begin_pcm_admission(bridge));
  // A gap of 480 goes out as one Silence message of count 480 ahead of the two samples, which
  // keeps the encoder's timeline whole.
  EXPECT_EQ(deliver_first_pcm(std::move(a), 480, {0.1f, 0.2f}), DeliverOutcome::kDelivered);
  auto b = std::get<PcmAdmission>(begin_pcm_admission(bridge));
  EXPECT_EQ(deliver_first_pcm(std::move(b), 0, {0.3f}), DeliverOutcome::kDelivered);
  std::optional<EncoderMessage> m;
  ASSERT_EQ(rx.try_recv(m), RecvStatus::kValue);
  EXPECT_EQ(std::get<EncoderMessage::Silence>(m->body).count, 480u);
  ASSERT_EQ(rx.try_recv(m), RecvStatus::kValue);
  EXPECT_EQ(std::get<EncoderMessage::Samples>(m->body).block.size(), 2u);
  ASSERT_EQ(rx.try_recv(m), RecvStatus::kValue);  // no Silence for a gap of 0
  EXPECT_EQ(std::get<EncoderMessage::Samples>(m->body).block.size(), 1u);

  ASSERT_TRUE(bridge->close_sender());
  EXPECT_TRUE(std::holds_alternative<AdmissionClosed>(begin_pcm_admission(bridge)));

  // A receiver that went away: delivery answers closed and still ends the admission.
  auto [tx2, rx2] = channel<EncoderMessage>();
  auto bridge2 = new_pcm_bridge(tx2);
  tx2.reset();
  rx2.close();
  auto c = std::get<PcmAdmission>(begin_pcm_admission(bridge2));
  EXPECT_EQ(deliver_first_pcm(std::move(c), 10, {0.0f}), DeliverOutcome::kClosed);
  EXPECT_EQ(bridge2->in_flight(), 0u);
}

TEST(PcmBridgeTest, PoisonedLocksAnswerWithTheirTexts) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto gate_poisoned = new_pcm_bridge(tx);
  gate_poisoned->poison_gate_for_test();
  // Admission names the lock that failed, while the other calls answer with the shared poisoned
  // text. The sender's lock, poisoned further down, has a text of its own.
  EXPECT_EQ(std::get<std::string>(begin_pcm_admission(gate_poisoned)), "PCM bridge gate is poisoned");
  EXPECT_EQ(gate_poisoned->seal().error(), kPoisonedLockText);
  EXPECT_EQ(gate_poisoned->wait_drained_until(std::chrono::steady_clock::now()).error(), kPoisonedLockText);
  EXPECT_EQ(gate_poisoned->abort_encoder().error(), kPoisonedLockText);

  auto sender_poisoned = new_pcm_bridge(tx);
  sender_poisoned->poison_sender_for_test();
  EXPECT_EQ(std::get<std::string>(begin_pcm_admission(sender_poisoned)), "PCM bridge sender is poisoned");
  EXPECT_EQ(sender_poisoned->close_sender().error(), kPoisonedLockText);
}

TEST(PcmBridgeTest, DropDuringDrainWakesTheWaiter) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto bridge = new_pcm_bridge(tx);
  auto a = std::get<PcmAdmission>(begin_pcm_admission(bridge));
  ASSERT_TRUE(bridge->seal());
  // The admission moves into the thread and ends without delivering. release() changes the
  // captured object, hence mutable. Whether it runs before or during the wait, the answer is true.
  std::thread releaser([a = std::move(a)]() mutable { a.release(); });
  EXPECT_EQ(bridge->wait_drained_until(std::chrono::steady_clock::now() + 60s).value(), true);
  releaser.join();
}

}  // namespace
}  // namespace vr::audio
