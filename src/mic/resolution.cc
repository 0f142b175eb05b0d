/*
 * Keeps the first outcome offered for a recording and turns an outcome into the reply a command
 * gives. Settling stores a value only in an empty slot; a later offer is compared with the stored
 * one and can do no more than raise the conflict flag. Readers take copies under the same lock, so
 * none holds a reference into the slot. The reply is chosen by terminal kind first, then by
 * whether the file is known to be present.
 */
#include "mic/resolution.h"

#include <bit>

#include "platform/fatal.h"

namespace vr::mic {

namespace {

using messages::ArtifactDisposition;
using messages::MicCaptureResolution;

// Peaks are compared as bit patterns: a NaN peak equals the same NaN, where == would make two
// identical outcomes differ, while 0.0 and -0.0 count as different.
bool same_signal(const std::optional<messages::SignalSummary>& a, const std::optional<messages::SignalSummary>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->samples == b->samples && a->nonzero_samples == b->nonzero_samples &&
         std::bit_cast<uint32_t>(a->peak) == std::bit_cast<uint32_t>(b->peak);
}

bool same_encoder(const std::optional<EncoderOutcome>& a, const std::optional<EncoderOutcome>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->timeline_samples == b->timeline_samples && a->bytes_written == b->bytes_written &&
         a->truncated == b->truncated && a->path == b->path && a->error == b->error && same_signal(a->signal, b->signal);
}

// Works on copies so that the peak, once compared by bits, can be zeroed in both; the defaulted ==
// then covers the remaining fields without a NaN making equal snapshots differ.
bool same_ingest(const std::optional<IngestSnapshot>& a, const std::optional<IngestSnapshot>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  IngestSnapshot x = *a, y = *b;
  if (std::bit_cast<uint32_t>(x.peak) != std::bit_cast<uint32_t>(y.peak)) return false;
  x.peak = y.peak = 0.0f;
  return x == y;
}

// The encoder's own error, when there is one, replaces the default text. The same text goes into
// the reply's error and its disposition.
MicCaptureResolution failed_reply(const RecordingResolution& r, const char* default_detail) {
  std::string detail = default_detail;
  if (r.encoder && r.encoder->error) detail = *r.encoder->error;
  MicCaptureResolution out;
  out.error = detail;
  out.disposition = ArtifactDisposition::FailedUnverified{detail, r.retention};
  return out;
}

}  // namespace

uint8_t RecordingResolution::outcome_code() const {
  switch (kind) {
    case TerminalKind::kCancelled:
      return cancelled_flag ? 1 : 0;
    case TerminalKind::kFinalized:
      return 2;
    case TerminalKind::kFailed:
      break;
  }
  return 4;
}

// All three must hold: a cancelled recording whose fate is still Unresolved grants nothing, even
// with deletion_verified set.
bool RecordingResolution::grants_deletion_authority() const {
  return kind == TerminalKind::kCancelled && deletion_verified && std::holds_alternative<fate::Deleted>(fate);
}

bool same_resolution(const RecordingResolution& a, const RecordingResolution& b) {
  if (a.deletion_verified != b.deletion_verified || a.key != b.key || a.generation != b.generation ||
      a.op_id != b.op_id || a.job_flag != b.job_flag) {
    return false;
  }
  if (a.commit_mark != b.commit_mark || a.kind != b.kind || a.retention != b.retention) return false;
  // The flag counts only for a cancelled recording, so two kFinalized outcomes that differ in it
  // alone raise no conflict.
  if (a.kind == TerminalKind::kCancelled && a.cancelled_flag != b.cancelled_flag) return false;
  if (!(a.fate == b.fate)) return false;
  return same_encoder(a.encoder, b.encoder) && same_ingest(a.ingest, b.ingest);
}

bool ResolutionSlot::conflict() const { return lock()->conflict; }

PoisonMutex<ResolutionSlot::Inner>::Guard ResolutionSlot::lock() const {
  auto g = inner_.lock();
  if (g.poisoned()) fatal("resolution slot lock poisoned");
  return g;
}

// The permit is taken by value, so moving it in disarms the caller's own; a second call with that
// one reaches fatal.
void settle_recording_resolution(ResolutionSlot& slot, PublishPermit permit, RecordingResolution resolution) {
  if (!permit) fatal("publish permit present");
  auto g = slot.lock();
  if (!g->value) {
    g->value = std::move(resolution);
    return;
  }
  if (!same_resolution(*g->value, resolution)) g->conflict = true;
}

std::optional<RecordingResolution> read_recording_resolution(const ResolutionSlot& slot) { return slot.lock()->value; }

bool is_recording_resolution_settled(const ResolutionSlot& slot) { return slot.lock()->value.has_value(); }

MicCaptureResolution to_mic_capture_resolution(const RecordingResolution& r) {
  switch (r.kind) {
    case TerminalKind::kFinalized: {
      const auto* present = std::get_if<fate::Present>(&r.fate);
      // Being finalized is not enough: with any fate other than Present there is no path to hand
      // out, and the reply is a failure.
      if (present == nullptr) return failed_reply(r, "recording finalized but its artifact could not be verified present");
      MicCaptureResolution out;
      out.path = present->path;
      if (r.encoder) {
        // 72,000 timeline samples give 1.5 seconds. Without an encoder outcome the duration and
        // size keep their defaults.
        out.duration_secs = static_cast<double>(r.encoder->timeline_samples) / 48000.0;
        out.bytes_written = r.encoder->bytes_written;
      }
      ArtifactDisposition::Kept kept;
      kept.artifact.path = present->path;
      if (r.ingest) {
        const IngestSnapshot& s = *r.ingest;
        kept.ingest_signal = messages::SignalSummary{s.offered_samples, s.nonzero_samples, s.peak};
        // A breach leaves the disposition at Kept and only adds the integrity details and an error
        // text, so a reply can carry both a path and an error.
        if (s.breached) {
          kept.integrity = messages::CaptureIntegrity{true,
                                                      s.producer_abandoned,
                                                      s.dropped_chunks,
                                                      s.dropped_samples,
                                                      s.first_drop_sample_index,
                                                      s.forwarded_samples};
          if (s.producer_abandoned) {
            out.error = "recording kept but the audio input ended unexpectedly; " + std::to_string(s.dropped_samples) +
                        " sample(s) may be missing";
          } else {
            out.error = "recording kept but " + std::to_string(s.dropped_samples) + " sample(s) were dropped across " +
                        std::to_string(s.dropped_chunks) + " buffer(s)";
          }
        }
      }
      if (r.encoder) kept.retained_signal = r.encoder->signal;
      out.disposition = std::move(kept);
      return out;
    }
    case TerminalKind::kCancelled: {
      MicCaptureResolution out;
      out.error = "recording was cancelled and deleted";
      out.disposition = ArtifactDisposition::Cancelled{r.deletion_verified};
      return out;
    }
    case TerminalKind::kFailed:
      break;
  }
  return failed_reply(r, "recording could not be verified and was not kept");
}

MicCaptureResolution still_resolving_reply() {
  MicCaptureResolution out;
  out.error = kStillResolving;
  out.disposition = ArtifactDisposition::Provisional{};
  return out;
}

MicCaptureResolution no_recording_reply() {
  MicCaptureResolution out;
  out.error = kNoRecording;
  out.disposition = ArtifactDisposition::StoppedBeforeStart{};
  return out;
}

}  // namespace vr::mic
