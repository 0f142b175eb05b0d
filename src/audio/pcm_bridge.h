#pragma once
// The PCM bridge: the hand-off of converted system-audio blocks from the capture worker
// to the recording's encoder thread. Admissions are counted under the gate lock while
// the bridge is open; the shutdown seals it, waits for the admissions in flight to
// drain, and then finishes or aborts the encoder (the abort at most once).
//
// Lock order: the gate lock, then the sender lock (admission) or the abort lock
// (abort); the sender lock is otherwise taken alone.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoder/pipeline.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"

namespace vr::audio {

inline constexpr char kPoisonedLockText[] = "poisoned lock: another task failed inside";

class PcmBridge;

enum class DeliverOutcome { kDelivered, kClosed };

// One admission in flight: a copy of the encoder sender and a share of the bridge.
// Ending it (delivery, refusal or release) lowers the in-flight count exactly once.
class PcmAdmission {
 public:
  PcmAdmission(PcmAdmission&& o) noexcept;
  PcmAdmission& operator=(PcmAdmission&&) = delete;
  ~PcmAdmission() { release(); }
  // Ends the admission now (idempotent).
  void release();

 private:
  friend class PcmBridge;
  friend DeliverOutcome deliver_pcm(PcmAdmission, std::vector<float>);
  friend DeliverOutcome deliver_first_pcm(PcmAdmission, uint64_t, std::vector<float>);
  PcmAdmission(std::shared_ptr<PcmBridge> bridge, encoder::EncoderSender sender)
      : bridge_(std::move(bridge)), sender_(std::move(sender)) {}
  std::shared_ptr<PcmBridge> bridge_;
  encoder::EncoderSender sender_;
};

struct AdmissionSealed {};
struct AdmissionClosed {};
// Admitted, sealed, closed, or the error text of a poisoned lock.
using AdmissionResult = std::variant<PcmAdmission, AdmissionSealed, AdmissionClosed, std::string>;

class PcmBridge : public std::enable_shared_from_this<PcmBridge> {
 public:
  // Open, nothing in flight, holding the encoder's sender.
  static std::shared_ptr<PcmBridge> create(encoder::EncoderSender sender);

  AdmissionResult begin_admission();

  // Shutdown side. Each fails with kPoisonedLockText on a poisoned lock.
  Status seal();
  // True once nothing is in flight; false when the deadline passes first.
  Result<bool> wait_drained_until(MonoInstant deadline);
  Status wait_drained();
  // Sends Abort through the sender (at most once per bridge, and only with nothing in
  // flight); true when this call claimed the abort.
  Result<bool> abort_encoder();
  // Takes the sender out and releases it; later admissions answer closed.
  Status close_sender();

  uint64_t in_flight();
  bool sealed();
  // Tests: poison one of the locks.
  void poison_gate_for_test() { gate_.poison(); }
  void poison_sender_for_test() { sender_.poison(); }

 private:
  friend class PcmAdmission;
  struct Gate {
    uint64_t in_flight = 0;
    bool sealed = false;
  };
  void end_admission();

  PoisonMutex<Gate> gate_;
  std::condition_variable cv_;
  PoisonMutex<std::optional<encoder::EncoderSender>> sender_;
  PoisonMutex<bool> abort_claimed_{false};
};

std::shared_ptr<PcmBridge> new_pcm_bridge(encoder::EncoderSender sender);
AdmissionResult begin_pcm_admission(const std::shared_ptr<PcmBridge>& bridge);
// Sends the block as Samples and ends the admission.
DeliverOutcome deliver_pcm(PcmAdmission admission, std::vector<float> block);
// Sends Silence of `gap` samples first when `gap` > 0 (a failed send drops the block),
// then as deliver_pcm.
DeliverOutcome deliver_first_pcm(PcmAdmission admission, uint64_t gap, std::vector<float> block);
void release_pcm_admission(PcmAdmission admission);

}  // namespace vr::audio
