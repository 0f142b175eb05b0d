#include "audio/pcm_bridge.h"

#include <utility>

namespace vr::audio {

using encoder::EncoderMessage;

PcmAdmission::PcmAdmission(PcmAdmission&& o) noexcept
    : bridge_(std::move(o.bridge_)), sender_(std::move(o.sender_)) {}

void PcmAdmission::release() {
  if (!bridge_) return;
  sender_.reset();
  std::exchange(bridge_, nullptr)->end_admission();
}

std::shared_ptr<PcmBridge> PcmBridge::create(encoder::EncoderSender sender) {
  auto b = std::make_shared<PcmBridge>();
  *b->sender_.lock() = std::move(sender);
  return b;
}

std::shared_ptr<PcmBridge> new_pcm_bridge(encoder::EncoderSender sender) { return PcmBridge::create(std::move(sender)); }

AdmissionResult PcmBridge::begin_admission() {
  auto gate = gate_.lock();
  if (gate.poisoned()) return std::string("PCM bridge gate is poisoned");
  if (gate->sealed) return AdmissionSealed{};
  auto sender = sender_.lock();
  if (sender.poisoned()) return std::string("PCM bridge sender is poisoned");
  if (!sender->has_value()) return AdmissionClosed{};
  ++gate->in_flight;
  return PcmAdmission(shared_from_this(), **sender);
}

AdmissionResult begin_pcm_admission(const std::shared_ptr<PcmBridge>& bridge) { return bridge->begin_admission(); }

void PcmBridge::end_admission() {
  {
    auto gate = gate_.lock();
    if (gate->in_flight != 0) --gate->in_flight;
  }
  cv_.notify_all();
}

Status PcmBridge::seal() {
  {
    auto gate = gate_.lock();
    if (gate.poisoned()) return err(kPoisonedLockText);
    gate->sealed = true;
  }
  cv_.notify_all();
  return {};
}

Result<bool> PcmBridge::wait_drained_until(MonoInstant deadline) {
  auto gate = gate_.lock();
  if (gate.poisoned()) return err(kPoisonedLockText);
  return cv_.wait_until(gate.native(), deadline, [&] { return gate->in_flight == 0; });
}

Status PcmBridge::wait_drained() {
  auto gate = gate_.lock();
  if (gate.poisoned()) return err(kPoisonedLockText);
  cv_.wait(gate.native(), [&] { return gate->in_flight == 0; });
  return {};
}

Result<bool> PcmBridge::abort_encoder() {
  {
    auto gate = gate_.lock();
    if (gate.poisoned()) return err(kPoisonedLockText);
    if (gate->in_flight != 0) return false;
    auto claimed = abort_claimed_.lock();
    if (claimed.poisoned()) return err(kPoisonedLockText);
    if (*claimed) return false;
    *claimed = true;
  }
  std::optional<encoder::EncoderSender> sender;
  {
    auto s = sender_.lock();
    if (s.poisoned()) return err(kPoisonedLockText);
    sender.swap(*s);
  }
  if (sender) sender->send(EncoderMessage::abort());
  return true;
}

Status PcmBridge::close_sender() {
  std::optional<encoder::EncoderSender> sender;
  {
    auto s = sender_.lock();
    if (s.poisoned()) return err(kPoisonedLockText);
    sender.swap(*s);
  }
  return {};
}

uint64_t PcmBridge::in_flight() { return gate_.lock()->in_flight; }
bool PcmBridge::sealed() { return gate_.lock()->sealed; }

DeliverOutcome deliver_pcm(PcmAdmission admission, std::vector<float> block) {
  const bool sent = admission.sender_.send(EncoderMessage::samples(std::move(block)));
  admission.release();
  return sent ? DeliverOutcome::kDelivered : DeliverOutcome::kClosed;
}

DeliverOutcome deliver_first_pcm(PcmAdmission admission, uint64_t gap, std::vector<float> block) {
  if (gap > 0 && !admission.sender_.send(EncoderMessage::silence(gap))) {
    admission.release();
    return DeliverOutcome::kClosed;
  }
  return deliver_pcm(std::move(admission), std::move(block));
}

void release_pcm_admission(PcmAdmission admission) { admission.release(); }

}  // namespace vr::audio
