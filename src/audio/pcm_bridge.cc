/*
 * Counts the PCM deliveries under way between the capture side and the encoder, so that the stream
 * can be ended without cutting one off. A delivery first takes an admission, which raises the
 * in-flight count under the gate, then sends its block and releases. Shutdown seals the gate,
 * waits for the count to reach zero, and then closes the sender or aborts the encoder.
 */
#include "audio/pcm_bridge.h"

#include <utility>

namespace vr::audio {

using encoder::EncoderMessage;

void PcmAdmission::release() {
  if (!bridge_) return;
  // The sender goes before the count drops, so a waiter that sees zero knows no released admission
  // still holds one.
  sender_.reset();
  std::shared_ptr<PcmBridge> bridge = std::exchange(bridge_, nullptr);
  {
    auto gate = bridge->gate.lock();
    if (gate->in_flight != 0) --gate->in_flight;
  }
  bridge->changed.notify_all();
}

AdmissionResult begin_pcm_admission(const std::shared_ptr<PcmBridge>& bridge) {
  auto gate = bridge->gate.lock();
  if (gate.poisoned()) return std::string("PCM bridge gate is poisoned");
  if (gate->sealed) return AdmissionSealed{};
  // Taken while the gate is held; code needing both locks must keep this order, gate first.
  auto sender = bridge->sender.lock();
  if (sender.poisoned()) return std::string("PCM bridge sender is poisoned");
  if (!sender->has_value()) return AdmissionClosed{};
  ++gate->in_flight;
  return PcmAdmission(bridge, **sender);
}

DeliverOutcome deliver_pcm(PcmAdmission admission, std::vector<float> block) {
  if (block.empty()) return DeliverOutcome::kDelivered;  // the converter held it all back
  const bool sent = admission.sender().send(EncoderMessage::samples(std::move(block)));
  admission.release();
  return sent ? DeliverOutcome::kDelivered : DeliverOutcome::kClosed;
}

DeliverOutcome deliver_first_pcm(PcmAdmission admission, uint64_t gap, std::vector<float> block) {
  // Silence goes first to keep the block at its time: a gap of 4,800 samples at 48 kHz puts it 100
  // ms in.
  if (gap > 0 && !admission.sender().send(EncoderMessage::silence(gap))) {
    admission.release();
    return DeliverOutcome::kClosed;
  }
  return deliver_pcm(std::move(admission), std::move(block));
}

void release_pcm_admission(PcmAdmission admission) { admission.release(); }

// Stops new admissions only; those already counted may still send, so drain afterwards.
Status seal_pcm_bridge(PcmBridge& bridge) {
  {
    auto gate = bridge.gate.lock();
    if (gate.poisoned()) return err(kPoisonedLockText);
    gate->sealed = true;
  }
  bridge.changed.notify_all();
  return {};
}

Result<bool> wait_bridge_drained_until(PcmBridge& bridge, MonoInstant deadline, const MonotonicClock& clock) {
  auto gate = bridge.gate.lock();
  if (gate.poisoned()) return err(kPoisonedLockText);
  return wait_until_on(bridge.changed, gate.native(), deadline, clock, [&] { return gate->in_flight == 0; });
}

Status wait_bridge_drained(PcmBridge& bridge) {
  auto gate = bridge.gate.lock();
  if (gate.poisoned()) return err(kPoisonedLockText);
  bridge.changed.wait(gate.native(), [&] { return gate->in_flight == 0; });
  return {};
}

Result<bool> abort_encoder_via_bridge(PcmBridge& bridge) {
  {
    auto gate = bridge.gate.lock();
    if (gate.poisoned()) return err(kPoisonedLockText);
    // Returns before the claim is taken, so a later call can still abort once the count is zero.
    if (gate->in_flight != 0) return false;
    auto claimed = bridge.abort_claimed.lock();
    if (claimed.poisoned()) return err(kPoisonedLockText);
    if (*claimed) return false;
    *claimed = true;
  }
  std::optional<encoder::EncoderSender> sender;
  {
    auto s = bridge.sender.lock();
    if (s.poisoned()) return err(kPoisonedLockText);
    sender.swap(*s);
  }
  if (sender) sender->send(EncoderMessage::abort());
  return true;
}

Status close_bridge_sender(PcmBridge& bridge) {
  // Declared outside the lock's scope, so the sender is destroyed after the lock is released.
  std::optional<encoder::EncoderSender> sender;
  {
    auto s = bridge.sender.lock();
    if (s.poisoned()) return err(kPoisonedLockText);
    sender.swap(*s);
  }
  return {};
}

}  // namespace vr::audio
