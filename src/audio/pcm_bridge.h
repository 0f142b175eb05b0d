#pragma once
// The operations of the PCM bridge (its data is in capture_parts.h): admission of
// converted blocks by the capture worker, and the shutdown side used by the cleanup.
// Admissions are counted under the gate lock while the bridge is open; the shutdown
// seals it, waits for the admissions in flight to drain, and then finishes or aborts
// the encoder (the abort at most once).
//
// Lock order: the gate lock, then the sender lock (admission) or the abort lock
// (abort); the sender lock is otherwise taken alone.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture_parts.h"
#include "encoder/pipeline.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace vr::audio {

inline constexpr char kPoisonedLockText[] = "poisoned lock: another task failed inside";

enum class DeliverOutcome { kDelivered, kClosed };

// One admission in flight: a copy of the encoder sender and a share of the bridge.
// Ending it (delivery, refusal or release) lowers the in-flight count exactly once.
class PcmAdmission {
 public:
  PcmAdmission(std::shared_ptr<PcmBridge> bridge, encoder::EncoderSender sender)
      : bridge_(std::move(bridge)), sender_(std::move(sender)) {}
  PcmAdmission(PcmAdmission&& o) noexcept : bridge_(std::move(o.bridge_)), sender_(std::move(o.sender_)) {}
  PcmAdmission& operator=(PcmAdmission&&) = delete;
  ~PcmAdmission() { release(); }
  // Ends the admission now (idempotent).
  void release();
  encoder::EncoderSender& sender() { return sender_; }

 private:
  std::shared_ptr<PcmBridge> bridge_;
  encoder::EncoderSender sender_;
};

struct AdmissionSealed {};
struct AdmissionClosed {};
// Admitted, sealed, closed, or the error text of a poisoned lock ("PCM bridge gate is
// poisoned", "PCM bridge sender is poisoned").
using AdmissionResult = std::variant<PcmAdmission, AdmissionSealed, AdmissionClosed, std::string>;

AdmissionResult begin_pcm_admission(const std::shared_ptr<PcmBridge>& bridge);
// Sends the block as Samples and ends the admission.
DeliverOutcome deliver_pcm(PcmAdmission admission, std::vector<float> block);
// Sends Silence of `gap` samples first when `gap` > 0 (a failed send drops the block),
// then as deliver_pcm.
DeliverOutcome deliver_first_pcm(PcmAdmission admission, uint64_t gap, std::vector<float> block);
void release_pcm_admission(PcmAdmission admission);

// Shutdown side. Each fails with kPoisonedLockText when its lock is poisoned.
Status seal_pcm_bridge(PcmBridge& bridge);
// True once nothing is in flight; false when `deadline` passes first.
Result<bool> wait_bridge_drained_until(PcmBridge& bridge, MonoInstant deadline, const MonotonicClock& clock);
Status wait_bridge_drained(PcmBridge& bridge);
// With nothing in flight and the abort not yet claimed: claims it, takes the sender
// out and sends Abort on it. True when this call claimed the abort.
Result<bool> abort_encoder_via_bridge(PcmBridge& bridge);
// Takes the sender out and releases it; later admissions answer closed.
Status close_bridge_sender(PcmBridge& bridge);

}  // namespace vr::audio
