/*
 * Settled recording outcomes are built by hand here, with no worker, stream or encoder running,
 * and checked at three points. Small helpers fill in a resolution, which is either turned into a
 * reply and compared with its exact JSON text, or published to a slot and read back. The slot
 * tests fix the settling rule: the first value stays, and a differing later one only raises a
 * flag. The last test checks which settled outcomes count as a verified deletion, and the numeric
 * outcome codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "messages/json.h"
#include "mic/deletion_authority.h"
#include "mic/resolution.h"
#include "platform/fatal.h"

namespace vr::mic {
namespace {

// Builds a finalized recording with its artifact present. The sample count drives the reply's
// duration at 48,000 samples a second: 96000 gives 2.0, 48000 gives 1.0.
RecordingResolution kept(uint64_t samples, std::optional<IngestSnapshot> ingest = std::nullopt) {
  RecordingResolution r;
  r.kind = TerminalKind::kFinalized;
  r.fate = fate::Present{"/t/velmoranth-recordings/s-mic-0.webm"};
  // Values go in by position, so their order must follow the struct's. The count is used twice, in
  // the retained signal and as the encoder's timeline; half of it is reported as nonzero, so 96000
  // shows 48000.
  r.encoder = EncoderOutcome{messages::SignalSummary{samples, samples / 2, 0.5f}, "/t/velmoranth-recordings/s-mic-0.webm",
                             std::nullopt, samples, 1234, false};
  r.ingest = std::move(ingest);
  r.key = "s-mic-0";
  return r;
}

// Forwarded samples stay at 96000 and drops are added on top: 4800 dropped makes 100800 offered,
// the count the reply shows as its ingest signal. Pass a nonzero chunk count along with dropped
// samples, since the first index and the breach depend on chunks alone.
IngestSnapshot snapshot(uint64_t dropped_samples, uint64_t dropped_chunks, bool abandoned) {
  IngestSnapshot s;
  s.offered_samples = s.timeline_samples = 96000 + dropped_samples;
  s.forwarded_samples = 96000;
  s.nonzero_samples = 90000;
  s.peak = 0.25f;
  s.dropped_samples = dropped_samples;
  s.dropped_chunks = dropped_chunks;
  // Left empty when nothing was dropped, which the JSON shows as null.
  if (dropped_chunks > 0) s.first_drop_sample_index = 4800;
  s.producer_abandoned = abandoned;
  // Either cause is enough: an abandoned producer with zero drops still yields an integrity block
  // in the reply.
  s.breached = dropped_chunks > 0 || abandoned;
  return s;
}

// Encoder, ingest and retention keep their defaults, so replies made from this have a null path,
// zero duration and zero bytes unless the test fills in more.
RecordingResolution with_kind(TerminalKind kind, ArtifactFate f) {
  RecordingResolution r;
  r.kind = kind;
  r.fate = std::move(f);
  return r;
}

// The JSON is compared as one whole string, so key order and number formatting matter too.
struct ReplyCase {
  const char* name;
  RecordingResolution resolution;
  const char* json;
};

TEST(Resolution, CommandRepliesOfSettledResolutions) {
  RecordingResolution failed_with_error = with_kind(TerminalKind::kFailed, fate::Unresolved{});
  failed_with_error.encoder = EncoderOutcome{};
  // An encoder error replaces the general "could not be verified" text, which the case without an
  // encoder outcome gets.
  failed_with_error.encoder->error = "Opus encode failed";
  failed_with_error.retention = messages::ArtifactRetention::kInFlightTask;
  RecordingResolution cancelled = with_kind(TerminalKind::kCancelled, fate::Deleted{});
  cancelled.deletion_verified = true;
  RecordingResolution failed_metadata = with_kind(TerminalKind::kFailed, fate::NotCreated{});
  failed_metadata.retention = messages::ArtifactRetention::kMetadataOnly;

  // The kind alone does not make a recording kept: finalized with a deleted artifact is reported
  // as failedUnverified. In the vanished-input row the duration follows the encoder's 48000
  // samples, not the snapshot's 96000 forwarded.
  const std::vector<ReplyCase> cases = {
      {"kept without breach", kept(96000, snapshot(0, 0, false)),
       R"j({"path":"/t/velmoranth-recordings/s-mic-0.webm","duration_secs":2.0,"bytes_written":1234,"error":null,)j"
       R"j("disposition":{"kind":"kept","artifact":{"path":"/t/velmoranth-recordings/s-mic-0.webm"},"integrity":null,)j"
       R"j("ingestSignal":{"samples":96000,"nonzeroSamples":90000,"peak":0.25},)j"
       R"("retainedSignal":{"samples":96000,"nonzeroSamples":48000,"peak":0.5}}})"},
      {"kept with dropped chunk", kept(96000, snapshot(4800, 1, false)),
       R"j({"path":"/t/velmoranth-recordings/s-mic-0.webm","duration_secs":2.0,"bytes_written":1234,)j"
       R"j("error":"recording kept but 4800 sample(s) were dropped across 1 buffer(s)",)j"
       R"j("disposition":{"kind":"kept","artifact":{"path":"/t/velmoranth-recordings/s-mic-0.webm"},)j"
       R"j("integrity":{"breached":true,"producerAbandoned":false,"droppedMessages":1,"droppedSamples":4800,)j"
       R"j("firstDropSampleIx":4800,"forwardedSamples":96000},)j"
       R"j("ingestSignal":{"samples":100800,"nonzeroSamples":90000,"peak":0.25},)j"
       R"("retainedSignal":{"samples":96000,"nonzeroSamples":48000,"peak":0.5}}})"},
      {"kept after the input vanished", kept(48000, snapshot(0, 0, true)),
       R"j({"path":"/t/velmoranth-recordings/s-mic-0.webm","duration_secs":1.0,"bytes_written":1234,)j"
       R"j("error":"recording kept but the audio input ended unexpectedly; 0 sample(s) may be missing",)j"
       R"j("disposition":{"kind":"kept","artifact":{"path":"/t/velmoranth-recordings/s-mic-0.webm"},)j"
       R"j("integrity":{"breached":true,"producerAbandoned":true,"droppedMessages":0,"droppedSamples":0,)j"
       R"j("firstDropSampleIx":null,"forwardedSamples":96000},)j"
       R"j("ingestSignal":{"samples":96000,"nonzeroSamples":90000,"peak":0.25},)j"
       R"("retainedSignal":{"samples":48000,"nonzeroSamples":24000,"peak":0.5}}})"},
      {"finalized but deleted", with_kind(TerminalKind::kFinalized, fate::Deleted{}),
       R"j({"path":null,"duration_secs":0.0,"bytes_written":0,)j"
       R"j("error":"recording finalized but its artifact could not be verified present",)j"
       R"("disposition":{"kind":"failedUnverified","detail":"recording finalized but its artifact could not be verified present","retention":null}})"},
      {"failed with encoder error", failed_with_error,
       R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"Opus encode failed",)j"
       R"("disposition":{"kind":"failedUnverified","detail":"Opus encode failed","retention":"inFlightTask"}})"},
      {"failed, nothing made", failed_metadata,
       R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording could not be verified and was not kept",)j"
       R"("disposition":{"kind":"failedUnverified","detail":"recording could not be verified and was not kept","retention":"metadataOnly"}})"},
      {"cancelled", cancelled,
       R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording was cancelled and deleted",)j"
       R"("disposition":{"kind":"cancelled","deletionVerified":true}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages::to_json(to_mic_capture_resolution(c.resolution)), c.json) << c.name;
  }
}

TEST(Resolution, FixedRepliesOfTheController) {
  EXPECT_EQ(messages::to_json(still_resolving_reply()),
            R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording still resolving","disposition":{"kind":"provisional"}})j");
  EXPECT_EQ(messages::to_json(no_recording_reply()),
            R"j({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"no recording was in progress","disposition":{"kind":"stoppedBeforeStart"}})j");
}

TEST(Resolution, SettlesOnceAndFlagsADifferentSecondOffer) {
  ResolutionSlot slot("s-mic-0");
  EXPECT_FALSE(is_recording_resolution_settled(slot));
  EXPECT_FALSE(read_recording_resolution(slot).has_value());
  settle_recording_resolution(slot, PublishPermit::grant(), kept(96000));
  // An equal second offer is harmless, so settling twice with the same outcome raises no conflict.
  settle_recording_resolution(slot, PublishPermit::grant(), kept(96000));
  EXPECT_FALSE(slot.conflict());
  settle_recording_resolution(slot, PublishPermit::grant(), kept(48000));
  EXPECT_TRUE(slot.conflict());
  // The conflicting offer of 48000 is flagged but not stored; readers still get the first value.
  EXPECT_EQ(read_recording_resolution(slot)->encoder->timeline_samples, 96000u);
  // A default-made permit is rejected by throwing, even on a slot that is already settled.
  EXPECT_THROW(settle_recording_resolution(slot, PublishPermit(), kept(1)), FatalInternalError);
}

// NaN never equals itself under ==, so a plain float comparison would call two identical
// resolutions different and raise a false conflict.
TEST(Resolution, EqualityComparesPeaksBitForBit) {
  RecordingResolution a = kept(10), b = kept(10);
  a.encoder->signal->peak = std::nanf("");
  b.encoder->signal->peak = std::nanf("");
  EXPECT_TRUE(same_resolution(a, b));
  // Negation flips just the sign bit: still NaN, but different bits.
  b.encoder->signal->peak = -std::nanf("");
  EXPECT_FALSE(same_resolution(a, b));
  RecordingResolution c = kept(10), d = kept(10);
  c.kind = d.kind = TerminalKind::kCancelled;
  c.cancelled_flag = true;
  EXPECT_FALSE(same_resolution(c, d));
}

TEST(Resolution, DeletionAuthorityNeedsCancelledVerifiedAndDeleted) {
  struct Case {
    TerminalKind kind;
    ArtifactFate fate;
    bool verified;
    AuthorityVerdict verdict;
  };
  // The second, third and fourth rows each break exactly one condition (fate, verification, kind),
  // showing that none can be left out.
  const std::vector<Case> cases = {
      {TerminalKind::kCancelled, fate::Deleted{}, true, AuthorityVerdict::kVerified},
      {TerminalKind::kCancelled, fate::Unresolved{}, true, AuthorityVerdict::kRefused},
      {TerminalKind::kCancelled, fate::Deleted{}, false, AuthorityVerdict::kRefused},
      {TerminalKind::kFailed, fate::Deleted{}, true, AuthorityVerdict::kRefused},
      {TerminalKind::kFinalized, fate::Present{"p"}, false, AuthorityVerdict::kRefused},
      {TerminalKind::kFailed, fate::NotCreated{}, false, AuthorityVerdict::kRefused},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each row needs a fresh slot, because a settled one keeps its first value. Before settling,
    // the verdict is unsettled, which is distinct from refused.
    ResolutionSlot slot("s-mic-0");
    EXPECT_EQ(deletion_authority_verdict(slot), AuthorityVerdict::kUnsettled);
    RecordingResolution r = with_kind(cases[i].kind, cases[i].fate);
    r.deletion_verified = cases[i].verified;
    settle_recording_resolution(slot, PublishPermit::grant(), r);
    EXPECT_EQ(deletion_authority_verdict(slot), cases[i].verdict) << i;
  }
  RecordingResolution r;
  r.kind = TerminalKind::kCancelled;
  EXPECT_EQ(r.outcome_code(), 0);
  r.cancelled_flag = true;
  EXPECT_EQ(r.outcome_code(), 1);
  // The cancelled flag is still set from above, yet the finalized and failed kinds give their own
  // codes; it separates 0 from 1 for a cancelled kind.
  r.kind = TerminalKind::kFinalized;
  EXPECT_EQ(r.outcome_code(), 2);
  r.kind = TerminalKind::kFailed;
  EXPECT_EQ(r.outcome_code(), 4);
}

}  // namespace
}  // namespace vr::mic
