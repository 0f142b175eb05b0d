/*
 * Exercises the bridge that carries PCM blocks to an encoder over a channel, with each test
 * playing the producer and, where messages matter, reading the receiving end. An admission is
 * taken first and then spent by a delivery or released, while a count behind the gate lock tracks
 * those still outstanding. Sealing refuses new admissions, so the count can only fall, and an
 * abort goes through once it reaches zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_bridge.h"

namespace vr::audio {
namespace {

using encoder::EncoderMessage;

// The temporary from lock() lives until the return value has been copied, so the count is read
// under the gate lock.
uint64_t in_flight(PcmBridge& b) { return b.gate.lock()->in_flight; }
using namespace std::chrono_literals;

// ----- PcmBridge -------------------------------------------------------------------

TEST(PcmBridgeTest, AdmissionsAreCountedUntilEndedAndRefusedOnceSealed) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto bridge = new_pcm_bridge(tx);
  // Drops the test's own sender; if it stayed alive, the last receive could not report
  // kDisconnected.
  tx.reset();
  AdmissionResult a = begin_pcm_admission(bridge);
  ASSERT_TRUE(std::holds_alternative<PcmAdmission>(a));
  EXPECT_EQ(in_flight(*bridge), 1u);
  // The deadline has already come and one admission is outstanding, so the wait answers false, a
  // plain value and not an error.
  EXPECT_EQ(wait_bridge_drained_until(*bridge, std::chrono::steady_clock::now(), system_monotonic_clock()).value(), false);
  ASSERT_TRUE(seal_pcm_bridge(*bridge));
  EXPECT_TRUE(std::holds_alternative<AdmissionSealed>(begin_pcm_admission(bridge)));
  // Abort waits for nothing in flight.
  EXPECT_EQ(abort_encoder_via_bridge(*bridge).value(), false);
  // This admission predates the seal, so it still delivers. Spending it takes the count from 1 to
  // 0, which lets the next wait and abort succeed.
  EXPECT_EQ(deliver_pcm(std::move(std::get<PcmAdmission>(a)), {0.5f}), DeliverOutcome::kDelivered);
  EXPECT_EQ(in_flight(*bridge), 0u);
  EXPECT_TRUE(wait_bridge_drained(*bridge));
  EXPECT_EQ(abort_encoder_via_bridge(*bridge).value(), true);
  EXPECT_EQ(abort_encoder_via_bridge(*bridge).value(), false);  // at most once
  std::optional<EncoderMessage> m;
  // Samples must come out before Abort: the refused abort above queued nothing.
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
  // One admission covers two messages here: Silence with count 480, then the block of 2 samples.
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

  ASSERT_TRUE(close_bridge_sender(*bridge));
  EXPECT_TRUE(std::holds_alternative<AdmissionClosed>(begin_pcm_admission(bridge)));

  // A receiver that went away: delivery answers closed and still ends the admission.
  auto [tx2, rx2] = channel<EncoderMessage>();
  auto bridge2 = new_pcm_bridge(tx2);
  tx2.reset();
  rx2.close();
  // Admission still succeeds with the receiver closed, otherwise std::get would throw; only the
  // delivery reports it.
  auto c = std::get<PcmAdmission>(begin_pcm_admission(bridge2));
  EXPECT_EQ(deliver_first_pcm(std::move(c), 10, {0.0f}), DeliverOutcome::kClosed);
  EXPECT_EQ(in_flight(*bridge2), 0u);
}

TEST(PcmBridgeTest, PoisonedLocksAnswerWithTheirTexts) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto gate_poisoned = new_pcm_bridge(tx);
  gate_poisoned->gate.poison();
  EXPECT_EQ(std::get<std::string>(begin_pcm_admission(gate_poisoned)), "PCM bridge gate is poisoned");
  EXPECT_EQ(seal_pcm_bridge(*gate_poisoned).error(), kPoisonedLockText);
  EXPECT_EQ(wait_bridge_drained_until(*gate_poisoned, std::chrono::steady_clock::now(), system_monotonic_clock()).error(), kPoisonedLockText);
  EXPECT_EQ(abort_encoder_via_bridge(*gate_poisoned).error(), kPoisonedLockText);

  auto sender_poisoned = new_pcm_bridge(tx);
  // Only the sender lock is poisoned this time, so the text tells which of the two locks failed.
  sender_poisoned->sender.poison();
  EXPECT_EQ(std::get<std::string>(begin_pcm_admission(sender_poisoned)), "PCM bridge sender is poisoned");
  EXPECT_EQ(close_bridge_sender(*sender_poisoned).error(), kPoisonedLockText);
}

TEST(PcmBridgeTest, DropDuringDrainWakesTheWaiter) {
  auto [tx, rx] = channel<EncoderMessage>();
  auto bridge = new_pcm_bridge(tx);
  auto a = std::get<PcmAdmission>(begin_pcm_admission(bridge));
  ASSERT_TRUE(seal_pcm_bridge(*bridge));
  std::thread releaser([a = std::move(a)]() mutable { a.release(); });
  // True is expected whether the release runs before or during the wait; the 60 s is only an upper
  // bound.
  EXPECT_EQ(wait_bridge_drained_until(*bridge, std::chrono::steady_clock::now() + 60s, system_monotonic_clock()).value(), true);
  releaser.join();
}

}  // namespace
}  // namespace vr::audio
