#pragma once
#include <cmath>
// Building and checking a capture's TerminalRecord: the five kinds of record, the
// acceptance test of a finalized file, the terminal decision of the cleanup, the
// quarantine terminal, and the consistency test every record passes before it is
// committed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture_entry.h"
#include "encoder/pipeline.h"
#include "messages/capture.h"
#include "messages/signal.h"
#include "platform/clock.h"

namespace vr::audio {

inline constexpr uint64_t kMaxEpoch = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr double kMaxTrackSecs = 10'800.0;
inline constexpr uint64_t kMaxTrackPackets = 600'000;
inline constexpr uint64_t kMaxTrackBytes = 134'217'728;
inline constexpr double kDurationToleranceSecs = 0.02;
// The probed and the recorded duration agree within the tolerance. The slack keeps
// differences such as 1.02 - 1.00 (0.020000000000000018 in doubles) inside it, as
// the front end's own check does.
inline bool durations_agree(double a, double b) { return std::fabs(a - b) <= kDurationToleranceSecs + 1e-9; }

// "terminal:{captureRequestId}:{epoch}".
std::string format_terminal_id(std::string_view capture_request_id, uint64_t epoch);

// dataDiscontinuity, workerExited, workerPanic, endpointChanged, encoderConsumerClosed.
bool is_degraded_loss(messages::LossReason reason);

// The acceptance test of a finalized artifact: the encoder's duration and bytes
// against the probe's verdict.
bool passes_acceptance_test(const encoder::PipelineResult& pipeline, const messages::ProbeResult& probe);

// A kept record (clean or degraded), or nothing when the pipeline has no path, has an
// error, or fails the acceptance test.
std::optional<messages::TerminalRecord> build_kept_terminal(const CaptureEntry& entry,
                                                            messages::TerminalDisposition disposition,
                                                            messages::ProbeResult probe,
                                                            encoder::PipelineResult pipeline);

// A failedUnverified record. The reason asked for is adjusted: the degraded losses
// become encoderFinalizeFailed, and so do endpointChanged, initFailed and
// firstPacketTimeout once the first packet was observed (on macos a recorded
// `unknown` stays `unknown`).
messages::TerminalRecord build_failed_terminal(const CaptureEntry& entry, messages::LossReason reason,
                                               std::string detail, encoder::PipelineResult pipeline,
                                               messages::ProbeResult probe);
messages::TerminalRecord build_failed_terminal_from_str(const CaptureEntry& entry, messages::LossReason reason,
                                                        std::string_view detail, encoder::PipelineResult pipeline,
                                                        messages::ProbeResult probe);

messages::TerminalRecord build_stopped_before_start_terminal(std::string_view capture_request_id,
                                                             std::string_view session_id,
                                                             messages::CapturePlatform platform, uint64_t epoch);

// The failed record used when build_kept_terminal refuses after a passed test.
messages::TerminalRecord build_rejected_kept_terminal(const CaptureEntry& entry);

// Committed with the cleanup's handle when neither deadline brought its record.
messages::TerminalRecord build_quarantine_terminal(const CaptureEntry& entry);

// Probe `missing` "encoder artifact handle unavailable".
messages::ProbeResult missing_handle_probe();

// Probes the file behind a locked retained handle; nothing when the handle inside has
// been released.
std::optional<messages::ProbeResult> probe_retained_artifact(
    const encoder::RetainedArtifactHandle::Slot::Guard& locked, MonoInstant probe_deadline,
    const MonotonicClock& clock);

// The consistency test of a record (schema, ids, epoch range, numbers, and the
// rules of its disposition and loss reason).
bool validate_terminal_record(const messages::TerminalRecord& record);

// What the cleanup knows when it picks the record.
struct TerminalDecisionInputs {
  // Identity, platform, firstPacketObserved, and the loss (the recorded loss, else the
  // worker's end reason, else its degradation reason) as lossReason.
  const CaptureEntry* entry = nullptr;
  bool drained = false;
  bool stopped_before_start = false;
  bool endpoint_changed_before_first_packet = false;
  // The encoder's result; "encoder context missing" when the capture had no pipeline.
  encoder::PipelineResult pipeline;
  // Called when the artifact arm begins (the cleanup moves its phase to Probing).
  std::function<void()> on_probing;
  // The artifact arm's read-back (see retained_artifact_probe); missing_handle_probe
  // when not given.
  std::function<messages::ProbeResult()> probe;
};

// The artifact arm's read-back of the capture's file: locks the retained handle for
// the whole probe; missing_handle_probe when there is no handle, its lock is poisoned
// or the handle inside was released.
std::function<messages::ProbeResult()> retained_artifact_probe(encoder::RetainedArtifactHandle retained,
                                                               MonoInstant probe_deadline, const MonotonicClock& clock);

// The terminal decision: the first matching rule decides the record.
messages::TerminalRecord decide_terminal(TerminalDecisionInputs inputs);

}  // namespace vr::audio
