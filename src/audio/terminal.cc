/*
 * Turns the outcome of a finished capture into a TerminalRecord, and separately checks whether a
 * given record is consistent. decide_terminal goes through the possible endings in a fixed order,
 * probes the artifact only when no earlier ending applies, and hands the result to one of the
 * builders. The builders and validate_terminal_record must agree on which reason, encoder state,
 * probe kind and packet flag go together, so a change to one side needs the matching change on the
 * other. Acceptance of kept audio rests on one comparison, probe_agrees, used for the decision,
 * the build and the validation.
 */
#include "audio/terminal.h"

#include <cmath>
#include <utility>

#include "encoder/probe/probe.h"

namespace vr::audio {

namespace {

using messages::CaptureCompatibility;
using messages::CapturePlatform;
using messages::LossReason;
using messages::ProbeResult;
using messages::TerminalDisposition;
using messages::TerminalRecord;
using Kind = messages::ProbeResult::Kind;

// Exclusive limit for the byte count: up to here a double holds every integer exactly.
// 9007199254740991 passes and 9007199254740992 is refused.
constexpr uint64_t kTwoTo53 = 9'007'199'254'740'992ull;

ProbeResult missing(std::string detail) { return ProbeResult::failed(Kind::kMissing, std::move(detail)); }

// Items 3 to 6 of the acceptance test, with D and B given.
bool probe_agrees(const ProbeResult& probe, double d, uint64_t b) {
  if (probe.kind != Kind::kValid || probe.container != "webm" || probe.codec != "opus") return false;
  if (probe.frames < 1 || probe.frames > kMaxTrackPackets) return false;
  // Bytes must match exactly, while durations go through durations_agree. An encoder count of 4000
  // against a probed 3999 fails.
  if (probe.bytes < 1 || probe.bytes > kMaxTrackBytes || probe.bytes != b) return false;
  const double p = probe.duration_secs;
  // A NaN duration fails the first comparison, so it does not reach durations_agree.
  return p > 0.0 && p <= kMaxTrackSecs && durations_agree(p, d);
}

// Fills only identity and platform. Each caller must still set the disposition, compatibility,
// encoder state and probe.
TerminalRecord base_record(const CaptureEntry& entry) {
  TerminalRecord r;
  r.schema_version = TerminalRecord::kSchemaVersion;
  r.capture_request_id = entry.capture_request_id;
  r.terminal_id = format_terminal_id(entry.capture_request_id, entry.epoch);
  r.epoch = entry.epoch;
  r.platform = entry.platform;
  return r;
}

// Empty on macOS, where the validator refuses a failed or kept record that carries this flag; on
// Windows it requires a value in both.
std::optional<bool> observed_on(const CaptureEntry& entry) {
  if (entry.platform == CapturePlatform::kMacos) return std::nullopt;
  return entry.first_packet_observed;
}

// Maps a reason onto one that failed_reason_holds accepts for a failed record. A data
// discontinuity, for example, has no arm there and becomes kEncoderFinalizeFailed.
LossReason adjust_failed_reason(const CaptureEntry& entry, LossReason reason) {
  // On macOS an unknown loss already recorded wins over whatever reason the caller passes,
  // including a probe failure.
  if (entry.platform == CapturePlatform::kMacos && entry.loss_reason == LossReason::kUnknown) {
    return LossReason::kUnknown;
  }
  switch (reason) {
    case LossReason::kDataDiscontinuity:
    case LossReason::kWorkerExited:
    case LossReason::kWorkerPanic:
    case LossReason::kEncoderConsumerClosed:
      return LossReason::kEncoderFinalizeFailed;
    // Losses that can only mean "before the first packet": once a packet was seen
    // the artifact exists and the capture failed while finishing it.
    case LossReason::kEndpointChanged:
    case LossReason::kInitFailed:
    case LossReason::kFirstPacketTimeout:
      // On Windows the validator accepts these three reasons only with the packet flag false, so
      // kInitFailed after a packet was seen is recorded as kEncoderFinalizeFailed.
      return entry.first_packet_observed ? LossReason::kEncoderFinalizeFailed : reason;
    default:
      return reason;
  }
}

// Zero is allowed because records that keep no audio carry a zero duration; kept_shape asks for
// more than zero on its own.
bool finite_in_range(double d) { return !std::isnan(d) && !std::isinf(d) && !(d < 0.0) && d <= kMaxTrackSecs; }

// Repeats the probe comparison on the record's own duration and byte count, so a record whose
// figures no longer match its probe is refused.
bool kept_shape(const TerminalRecord& r) {
  return r.path && !r.path->empty() && r.duration_secs > 0.0 && r.bytes_written > 0 && r.encoder.finalized &&
         !r.encoder.error && probe_agrees(r.probe, r.duration_secs, r.bytes_written);
}

// Ties each failure reason to the encoder state, probe kind and packet flag it may appear with.
// Reasons without an arm are refused.
bool failed_reason_holds(const TerminalRecord& r) {
  const bool windows = r.platform == CapturePlatform::kWindows;
  const bool missing_probe = r.probe.kind == Kind::kMissing;
  const bool unfinalized_with_error = !r.encoder.finalized && r.encoder.error.has_value();
  if (!r.loss_reason) return false;
  switch (*r.loss_reason) {
    case LossReason::kInitFailed:
    case LossReason::kFirstPacketTimeout:
      return missing_probe && unfinalized_with_error && (!windows || r.first_packet_observed == false);
    case LossReason::kEndpointChanged:
      return r.epoch && windows && missing_probe && unfinalized_with_error && r.first_packet_observed == false;
    case LossReason::kShutdownTimeout:
    case LossReason::kEncoderFinalizeFailed:
      return unfinalized_with_error;
    // The only failure reason that goes with a finalized encoder: an artifact was completed but
    // its probe was not accepted.
    case LossReason::kProbeFailed:
      return r.encoder.finalized && !r.encoder.error && (!windows || r.first_packet_observed == true);
    // Two shapes pass: a record without an epoch and with a missing probe, or a macOS record with
    // an epoch. An unknown loss on Windows with an epoch is refused.
    case LossReason::kUnknown:
      return unfinalized_with_error &&
             ((!r.epoch && missing_probe && (!windows || r.first_packet_observed == false)) ||
              (r.epoch && !windows));
    default:
      return false;
  }
}

}  // namespace

std::string format_terminal_id(std::string_view capture_request_id, uint64_t epoch) {
  return messages::make_terminal_id(capture_request_id, epoch);
}

// Losses after which audio may still be kept as degraded. decide_terminal also requires a first
// packet before it uses them that way.
bool is_degraded_loss(LossReason reason) {
  switch (reason) {
    case LossReason::kDataDiscontinuity:
    case LossReason::kWorkerExited:
    case LossReason::kWorkerPanic:
    case LossReason::kEndpointChanged:
    case LossReason::kEncoderConsumerClosed:
      return true;
    default:
      return false;
  }
}

bool passes_acceptance_test(const encoder::PipelineResult& pipeline, const ProbeResult& probe) {
  const double d = pipeline.duration_secs;
  // isfinite stops NaN and infinity before the range checks.
  if (!std::isfinite(d) || !(d > 0.0) || d > kMaxTrackSecs) return false;
  if (pipeline.bytes_written == 0) return false;
  return probe_agrees(probe, d, pipeline.bytes_written);
}

std::optional<TerminalRecord> build_kept_terminal(const CaptureEntry& entry, TerminalDisposition disposition,
                                                  ProbeResult probe, encoder::PipelineResult pipeline) {
  // Refuses by returning nothing, but the arguments are taken by value, so whatever the caller
  // moved in is gone even then.
  if (!pipeline.path || pipeline.error || !passes_acceptance_test(pipeline, probe)) return std::nullopt;
  TerminalRecord r = base_record(entry);
  r.disposition = disposition;
  r.compatibility = entry.compatibility;
  r.first_packet_observed = observed_on(entry);
  r.loss_reason = entry.loss_reason;
  r.encoder = {true, std::nullopt};
  r.probe = std::move(probe);
  r.path = std::move(pipeline.path);
  r.duration_secs = pipeline.duration_secs;
  r.bytes_written = pipeline.bytes_written;
  r.retained_signal = pipeline.signal;
  return r;
}

// Takes only the error from the pipeline. Path, duration and byte count are left unset, because
// the validator refuses a failed record that carries any of them.
TerminalRecord build_failed_terminal(const CaptureEntry& entry, LossReason reason, std::string detail,
                                     encoder::PipelineResult pipeline, ProbeResult probe) {
  const LossReason adjusted = adjust_failed_reason(entry, reason);
  TerminalRecord r = base_record(entry);
  r.disposition = TerminalDisposition::kFailedUnverified;
  r.compatibility = CaptureCompatibility::kNone;
  r.first_packet_observed = observed_on(entry);
  r.loss_reason = adjusted;
  // Uses the adjusted reason, not the one passed in: a probe failure on a macOS capture with a
  // recorded unknown loss becomes kUnknown and therefore needs an unfinalized encoder with an
  // error.
  const bool probe_failed = adjusted == LossReason::kProbeFailed;
  r.encoder.finalized = probe_failed;
  // The encoder's own error is preferred over the general text. detail is copied here because it
  // is moved into the record below.
  if (!probe_failed) r.encoder.error = pipeline.error ? std::move(pipeline.error) : std::optional<std::string>(detail);
  r.probe = std::move(probe);
  r.detail = std::move(detail);
  return r;
}

TerminalRecord build_failed_terminal_from_str(const CaptureEntry& entry, LossReason reason, std::string_view detail,
                                              encoder::PipelineResult pipeline, ProbeResult probe) {
  return build_failed_terminal(entry, reason, std::string(detail), std::move(pipeline), std::move(probe));
}

// Works from plain ids instead of a CaptureEntry, so it can also serve a request that never got
// one.
TerminalRecord build_stopped_before_start_terminal(std::string_view capture_request_id, std::string_view session_id,
                                                   CapturePlatform platform, uint64_t epoch) {
  const bool windows = platform == CapturePlatform::kWindows;
  TerminalRecord r;
  r.capture_request_id = std::string(capture_request_id);
  r.terminal_id = format_terminal_id(capture_request_id, epoch);
  r.epoch = epoch;
  r.platform = platform;
  r.compatibility = windows ? CaptureCompatibility::kNone : CaptureCompatibility::kMacosLegacyF1;
  r.disposition = TerminalDisposition::kStoppedBeforeStart;
  r.loss_reason = LossReason::kStopBeforeStart;
  // Left unset on macOS: the validator wants an explicit false on Windows and no value at all on
  // macOS.
  if (windows) r.first_packet_observed = false;
  r.encoder = {true, std::nullopt};
  r.probe = ProbeResult::failed(Kind::kEmpty, "stopped before capture admission for " + std::string(session_id));
  r.detail = "no system audio was captured";
  return r;
}

// Starts from an empty pipeline result because decide_terminal has already moved the real one into
// the refused build.
TerminalRecord build_rejected_kept_terminal(const CaptureEntry& entry) {
  return build_failed_terminal_from_str(entry, LossReason::kProbeFailed, "finalized artifact failed terminal validation",
                                        encoder::PipelineResult{},
                                        ProbeResult::failed(Kind::kMalformed, "terminal builder rejected artifact"));
}

// Describes a capture whose cleanup is still running, so it reports the probe as missing without
// touching the artifact. The unfinalized encoder with an error is what the validator requires for
// both reasons used here.
TerminalRecord build_quarantine_terminal(const CaptureEntry& entry) {
  TerminalRecord r = base_record(entry);
  r.first_packet_observed = observed_on(entry);
  r.disposition = TerminalDisposition::kFailedUnverified;
  r.compatibility = CaptureCompatibility::kNone;
  r.loss_reason = entry.platform == CapturePlatform::kMacos && entry.loss_reason == LossReason::kUnknown
                      ? LossReason::kUnknown
                      : LossReason::kShutdownTimeout;
  r.encoder = {false, std::string("native cleanup exceeded the absolute shutdown deadline")};
  r.probe = missing("cleanup remains owned by the bounded quarantine reaper");
  return r;
}

ProbeResult missing_handle_probe() { return missing("encoder artifact handle unavailable"); }

// Taking the guard as a parameter makes the caller hold the slot's lock for the whole probe. An
// empty slot gives no result, which the caller turns into a missing probe.
std::optional<ProbeResult> probe_retained_artifact(const encoder::RetainedArtifactHandle::Slot::Guard& locked,
                                                   MonoInstant probe_deadline, const MonotonicClock& clock) {
  if (!locked->has_value()) return std::nullopt;
  return encoder::probe_artifact_handle(**locked, probe_deadline, clock);
}

std::function<ProbeResult()> retained_artifact_probe(encoder::RetainedArtifactHandle retained,
                                                    MonoInstant probe_deadline, const MonotonicClock& clock) {
  // Nothing is locked or read until the returned function is called. It owns its handle but refers
  // to the clock, which must outlive it. The deadline is a fixed instant, so time spent before the
  // call counts against it.
  return [retained = std::move(retained), probe_deadline, &clock]() -> ProbeResult {
    if (!retained) return missing_handle_probe();
    auto locked = retained.lock();
    if (locked.poisoned()) return missing_handle_probe();
    if (auto p = probe_retained_artifact(locked, probe_deadline, clock)) return std::move(*p);
    return missing_handle_probe();
  };
}

bool validate_terminal_record(const TerminalRecord& r) {
  if (r.schema_version != 1 || r.capture_request_id.empty()) return false;
  // The id is derived again from the request id and epoch, so a record whose epoch was changed
  // without its id is refused.
  if (r.terminal_id != messages::make_terminal_id(r.capture_request_id, r.epoch)) return false;
  if (r.epoch && (*r.epoch < 1 || *r.epoch > kMaxEpoch)) return false;
  if (!finite_in_range(r.duration_secs) || r.bytes_written >= kTwoTo53) return false;

  const bool windows = r.platform == CapturePlatform::kWindows;
  switch (r.disposition) {
    case TerminalDisposition::kClean:
    case TerminalDisposition::kDegraded: {
      if (!r.epoch || !windows || r.compatibility != CaptureCompatibility::kNone) return false;
      // The flag is optional, and an empty one is not equal to true, so a missing observation is
      // refused like a false one.
      if (r.first_packet_observed != true || !kept_shape(r)) return false;
      if (r.disposition == TerminalDisposition::kClean) return !r.loss_reason;
      return r.loss_reason && is_degraded_loss(*r.loss_reason);
    }
    case TerminalDisposition::kStoppedBeforeStart: {
      if (!r.epoch || r.duration_secs != 0.0 || r.path || r.bytes_written != 0) return false;
      if (!r.encoder.finalized || r.encoder.error) return false;
      if (r.probe.kind != Kind::kMissing && r.probe.kind != Kind::kEmpty) return false;
      if (r.loss_reason != LossReason::kStopBeforeStart) return false;
      if (windows) return r.compatibility == CaptureCompatibility::kNone && r.first_packet_observed == false;
      // Tests that the flag is absent, not that it is false; a macOS record carrying an explicit
      // false is refused.
      return r.compatibility == CaptureCompatibility::kMacosLegacyF1 && !r.first_packet_observed;
    }
    case TerminalDisposition::kFailedUnverified: {
      if (r.duration_secs != 0.0 || r.path || r.bytes_written != 0) return false;
      if (r.probe.kind == Kind::kValid || r.compatibility != CaptureCompatibility::kNone) return false;
      // Compares presence only: Windows must carry the flag, whichever value it has, and macOS
      // must not.
      if (windows != r.first_packet_observed.has_value()) return false;
      return failed_reason_holds(r);
    }
    case TerminalDisposition::kLegacyUnverified:
      return r.epoch && !windows && r.compatibility == CaptureCompatibility::kMacosLegacyF1 &&
             !r.first_packet_observed && !r.loss_reason && kept_shape(r);
  }
  // Reached only by a disposition value outside the listed enumerators, which is refused.
  return false;
}

// The order of the checks is the rule: the first ending that applies decides the record, and later
// facts are not consulted.
TerminalRecord decide_terminal(TerminalDecisionInputs in) {
  const CaptureEntry& entry = *in.entry;
  const std::optional<LossReason> loss = entry.loss_reason;
  // Comes first because with admissions still in flight the stream is incomplete, so even a
  // pipeline that looks finished must not be kept.
  if (!in.drained) {
    return build_failed_terminal_from_str(entry, LossReason::kShutdownTimeout,
                                          "PCM bridge did not drain before the absolute shutdown deadline",
                                          std::move(in.pipeline), missing("artifact was aborted after shutdown timeout"));
  }
  // Precedes the pipeline checks, so an encoder error or missing path left by such a stop does not
  // turn it into a failure.
  if (in.stopped_before_start) {
    return build_stopped_before_start_terminal(entry.capture_request_id, entry.session_id, entry.platform, entry.epoch);
  }
  if (in.endpoint_changed_before_first_packet) {
    return build_failed_terminal_from_str(entry, LossReason::kEndpointChanged,
                                          "default render endpoint changed before first packet",
                                          std::move(in.pipeline), missing("artifact was aborted before the first packet"));
  }
  if (in.pipeline.error) {
    // Copied because the pipeline holding the error is moved in the same call.
    std::string error = *in.pipeline.error;
    return build_failed_terminal(entry, LossReason::kEncoderFinalizeFailed, std::move(error), std::move(in.pipeline),
                                 missing("encoder did not finalize an artifact"));
  }
  if (!in.pipeline.path) {
    return build_failed_terminal_from_str(entry, LossReason::kEncoderFinalizeFailed, "encoder produced no artifact path",
                                          std::move(in.pipeline), missing("encoder produced no artifact"));
  }
  // The artifact arm keeps audio only after a first packet; a loss before it leaves
  // nothing to keep, whatever kind of loss it was.
  if (loss && (!is_degraded_loss(*loss) || !entry.first_packet_observed)) {
    return build_failed_terminal_from_str(entry, *loss, "sticky loss cannot use the uploadable degraded arm",
                                          std::move(in.pipeline),
                                          missing("artifact arm is incompatible with the sticky loss"));
  }

  // Signalled only when a probe decision is really about to be made; the earlier endings return
  // without it.
  if (in.on_probing) in.on_probing();
  ProbeResult probe = in.probe ? in.probe() : missing_handle_probe();
  if (passes_acceptance_test(in.pipeline, probe)) {
    const TerminalDisposition disposition = loss ? TerminalDisposition::kDegraded : TerminalDisposition::kClean;
    if (auto kept = build_kept_terminal(entry, disposition, std::move(probe), std::move(in.pipeline))) return *kept;
    return build_rejected_kept_terminal(entry);
  }
  // The validator refuses a failed record with a valid probe. If the probe reads 3999 bytes and
  // the encoder counted 4000, the valid result is replaced by a malformed one before the failure
  // is built.
  if (probe.kind == Kind::kValid) {
    probe = ProbeResult::failed(Kind::kMalformed, "finalized artifact metrics were not positive or did not agree");
  }
  return build_failed_terminal_from_str(entry, LossReason::kProbeFailed,
                                        "finalized artifact did not satisfy the WebM/Opus probe contract",
                                        std::move(in.pipeline), std::move(probe));
}

}  // namespace vr::audio
