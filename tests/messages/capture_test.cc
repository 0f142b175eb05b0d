/*
 * Pins the exact JSON written for capture results: the terminal record with its probe and signal
 * parts, the replies to microphone and system audio commands, and the capture messages. Tests
 * build a value, call to_json and compare the whole text, so key order, key spelling and the
 * choice between null and a left-out key are all fixed. Results with several outcomes carry a kind
 * member that comes first and tells them apart. The name tables are also checked from name back to
 * enumerator. One sample record and its text are shared between the record tests and the system
 * audio replies.
 */
#include "messages/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vr::messages {
namespace {

// JSON has no spelling for NaN or infinity, so these values are used to check that such numbers
// are written as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the record whose text is kCleanRecordJson, so the two must be changed together. The
// schema version and the members left unset here take their defaults, which the text shows as 1
// and null.
TerminalRecord clean_record() {
  TerminalRecord r;
  r.capture_request_id = "req-1";
  r.epoch = 3;
  // The id is derived from the request id and epoch set just above, so it must come after them;
  // req-1 and 3 give terminal:req-1:3.
  r.terminal_id = make_terminal_id(r.capture_request_id, r.epoch);
  r.platform = CapturePlatform::kWindows;
  r.disposition = TerminalDisposition::kClean;
  r.compatibility = CaptureCompatibility::kNone;
  r.first_packet_observed = true;
  r.encoder = EncoderOutcome{true, std::nullopt};
  r.probe = ProbeResult::valid("webm", "opus", 6000, 50000, 120.0);
  r.path = "/tmp/s-1-tab.webm";
  r.duration_secs = 120.0;
  r.bytes_written = 50000;
  return r;
}

// Also used as the nested result of a terminal reply further down, so a change to this text
// affects those checks too.
constexpr const char* kCleanRecordJson =
    R"({"schemaVersion":1,"captureRequestId":"req-1","terminalId":"terminal:req-1:3","epoch":3,)"
    R"("platform":"windows","disposition":"clean","compatibility":"none","firstPacketObserved":true,)"
    R"("lossReason":null,"encoder":{"finalized":true,"error":null},)"
    R"("probe":{"kind":"valid","container":"webm","codec":"opus","frames":6000,"bytes":50000,"durationSecs":120.0},)"
    R"("path":"/tmp/s-1-tab.webm","durationSecs":120.0,"bytesWritten":50000,"detail":null})";

// The 15 keys are those of the outer object; the members of encoder and probe are not counted. An
// absent lossReason or detail is still written, as null.
TEST(TerminalRecordJson, WithoutRetainedSignalHas15Keys) {
  EXPECT_EQ(to_json(clean_record()), kCleanRecordJson);
}

// retainedSignal is the exception among the optional members: when it is absent its key is left
// out, not written as null.
TEST(TerminalRecordJson, RetainedSignalIsTheLastKey) {
  TerminalRecord r = clean_record();
  r.retained_signal = SignalSummary{96000, 95000, 0.5f};
  const std::string json = to_json(r);
  const std::string tail = R"(,"detail":null,"retainedSignal":{"samples":96000,"nonzeroSamples":95000,"peak":0.5}})";
  // Stops the test if the text is shorter than the tail. Otherwise the unsigned subtraction below
  // would wrap around and substr would throw.
  ASSERT_GE(json.size(), tail.size());
  // Matching the end of the text, from the comma before detail to the final brace, proves that
  // retainedSignal follows detail and that nothing comes after it.
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
}

TEST(TerminalRecordJson, LocalFormWithoutEpochAndAbsentValues) {
  TerminalRecord r;
  r.capture_request_id = "c\"q";
  // Without an epoch the id takes another form: the prefix local-fu:v1: and then the request id.
  // The quote in the request id stays as it is in the id and is escaped when the JSON is written.
  r.terminal_id = make_terminal_id(r.capture_request_id, std::nullopt);
  r.platform = CapturePlatform::kMacos;
  r.disposition = TerminalDisposition::kFailedUnverified;
  r.compatibility = CaptureCompatibility::kMacosLegacyF1;
  r.loss_reason = LossReason::kEncoderFinalizeFailed;
  r.encoder = EncoderOutcome{false, "flush failed"};
  r.probe = ProbeResult::failed(ProbeResult::Kind::kMissing, "no file");
  // A NaN duration is written as null, just like the absent path, so a reader of the JSON cannot
  // tell the two apart. bytesWritten is not set and comes out as 0.
  r.duration_secs = kNaN;
  r.detail = "worker gone";
  EXPECT_EQ(to_json(r),
            R"({"schemaVersion":1,"captureRequestId":"c\"q","terminalId":"local-fu:v1:c\"q","epoch":null,)"
            R"("platform":"macos","disposition":"failedUnverified","compatibility":"macosLegacyF1",)"
            R"("firstPacketObserved":null,"lossReason":"encoderFinalizeFailed",)"
            R"("encoder":{"finalized":false,"error":"flush failed"},"probe":{"kind":"missing","detail":"no file"},)"
            R"("path":null,"durationSecs":null,"bytesWritten":0,"detail":"worker gone"})");
}

TEST(TerminalRecordJson, EveryEnumerationName) {
  // The loops cast the index to the enumeration, so each list must follow the order of the
  // enumerators, counted from 0. A new enumerator is not covered until both its name and the loop
  // bound are added here, and one inserted in the middle shifts all that follow.
  const char* dispositions[] = {"clean", "degraded", "stoppedBeforeStart", "failedUnverified",
                                "legacyUnverified"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(to_string(static_cast<TerminalDisposition>(i)), dispositions[i]);
    EXPECT_EQ(terminal_disposition_from_name(dispositions[i]), static_cast<TerminalDisposition>(i));
  }
  const char* reasons[] = {"initFailed",      "firstPacketTimeout",    "stopBeforeStart",
                           "dataDiscontinuity", "workerExited",        "workerPanic",
                           "endpointChanged", "encoderConsumerClosed", "shutdownTimeout",
                           "encoderFinalizeFailed", "probeFailed",     "unknown"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(to_string(static_cast<LossReason>(i)), reasons[i]);
    EXPECT_EQ(loss_reason_from_name(reasons[i]), static_cast<LossReason>(i));
  }
  // Lookup is case-sensitive and gives no value for a name it does not know. It does not fall back
  // to kUnknown, whose own name is the lower-case "unknown".
  EXPECT_FALSE(loss_reason_from_name("Unknown"));
  EXPECT_FALSE(terminal_disposition_from_name("Clean"));
  EXPECT_EQ(capture_compatibility_from_name("macosLegacyF1"), CaptureCompatibility::kMacosLegacyF1);
  EXPECT_FALSE(capture_compatibility_from_name("legacy"));
}

TEST(ProbeResultJson, EveryVariant) {
  struct Case {
    ProbeResult probe;
    const char* json;
  };
  // A valid probe lists its measurements, and any other kind has just a detail text. The infinite
  // duration in the second row keeps its key and becomes null.
  const Case cases[] = {
      {ProbeResult::valid("webm", "opus", 1, 2, 0.02), R"({"kind":"valid","container":"webm","codec":"opus","frames":1,"bytes":2,"durationSecs":0.02})"},
      {ProbeResult::valid("webm", "opus", 1, 2, kInf), R"({"kind":"valid","container":"webm","codec":"opus","frames":1,"bytes":2,"durationSecs":null})"},
      {ProbeResult::failed(ProbeResult::Kind::kMissing, "m"), R"({"kind":"missing","detail":"m"})"},
      {ProbeResult::failed(ProbeResult::Kind::kEmpty, "e"), R"({"kind":"empty","detail":"e"})"},
      {ProbeResult::failed(ProbeResult::Kind::kMalformed, "x"), R"({"kind":"malformed","detail":"x"})"},
      {ProbeResult::failed(ProbeResult::Kind::kParserError, "p"), R"({"kind":"parserError","detail":"p"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.probe), c.json);
}

TEST(SignalJson, PeakAndLevelsAsShortestFloatsOrNull) {
  // The peak is a float and must be written with the fewest digits that identify it as a float.
  // Widened to double first, 0.1f would print as 0.10000000149011612. A whole value keeps its
  // fraction, so 1.0f is written as 1.0.
  EXPECT_EQ(to_json(SignalSummary{10, 7, 0.1f}), R"({"samples":10,"nonzeroSamples":7,"peak":0.1})");
  EXPECT_EQ(to_json(SignalSummary{0, 0, std::nanf("")}), R"({"samples":0,"nonzeroSamples":0,"peak":null})");
  EXPECT_EQ(to_json(AudioLevelMessage{"mic", 0.25f, 1.0f}), R"({"stream":"mic","level":0.25,"peak":1.0})");
  EXPECT_EQ(to_json(AudioLevelMessage{"system", std::numeric_limits<float>::infinity(), 0.3f}),
            R"({"stream":"system","level":null,"peak":0.3})");
}

TEST(MicCaptureResolutionJson, DispositionVariants) {
  using D = ArtifactDisposition;
  struct Case {
    ArtifactDisposition disposition;
    const char* json;
  };
  // A kept artifact with all its optional parts set; the first row of the table has the same kind
  // with those parts absent.
  D::Kept full;
  full.artifact = KeptArtifact{"/rec/s-1-mic.webm"};
  // The values follow the key order of the JSON: breached, producerAbandoned, droppedMessages,
  // droppedSamples, firstDropSampleIx, forwardedSamples. Several are plain numbers side by side,
  // so swapping two would still compile.
  full.integrity = CaptureIntegrity{true, false, 2, 960, 48000, 1000000};
  full.ingest_signal = SignalSummary{5, 4, 0.75f};
  full.retained_signal = SignalSummary{5, 3, 0.5f};
  // Absent parts of a kept artifact are written as null, including retainedSignal, which the
  // terminal record leaves out instead. The same goes for retention in failedUnverified. Outcomes
  // without data are an object with just their kind.
  const Case cases[] = {
      {D::Kept{KeptArtifact{"/rec/a.webm"}, std::nullopt, std::nullopt, std::nullopt},
       R"({"kind":"kept","artifact":{"path":"/rec/a.webm"},"integrity":null,"ingestSignal":null,"retainedSignal":null})"},
      {full,
       R"({"kind":"kept","artifact":{"path":"/rec/s-1-mic.webm"},"integrity":{"breached":true,"producerAbandoned":false,)"
       R"("droppedMessages":2,"droppedSamples":960,"firstDropSampleIx":48000,"forwardedSamples":1000000},)"
       R"("ingestSignal":{"samples":5,"nonzeroSamples":4,"peak":0.75},"retainedSignal":{"samples":5,"nonzeroSamples":3,"peak":0.5}})"},
      {D::Cancelled{true}, R"({"kind":"cancelled","deletionVerified":true})"},
      {D::FailedUnverified{"lost", std::nullopt}, R"({"kind":"failedUnverified","detail":"lost","retention":null})"},
      {D::FailedUnverified{"lost", ArtifactRetention::kInFlightTask},
       R"({"kind":"failedUnverified","detail":"lost","retention":"inFlightTask"})"},
      {D::FailedUnverified{"lost", ArtifactRetention::kMetadataOnly},
       R"({"kind":"failedUnverified","detail":"lost","retention":"metadataOnly"})"},
      {D::Provisional{}, R"({"kind":"provisional"})"},
      {D::StoppedBeforeStart{}, R"({"kind":"stoppedBeforeStart"})"},
      {D::Superseded{}, R"({"kind":"superseded"})"},
      {D::Disposed{}, R"({"kind":"disposed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.disposition), c.json);

  // With nothing dropped there is no first position, so it is null, while the counts are written
  // as 0.
  CaptureIntegrity no_drop{false, false, 0, 0, std::nullopt, 5};
  EXPECT_EQ(to_json(no_drop),
            R"({"breached":false,"producerAbandoned":false,"droppedMessages":0,"droppedSamples":0,"firstDropSampleIx":null,"forwardedSamples":5})");

  // The outer keys here are in snake case, duration_secs and bytes_written, while the nested
  // disposition uses camel case such as deletionVerified.
  MicCaptureResolution res{"/rec/s-mic.webm", 12.5, 2048, std::nullopt, D::Cancelled{false}};
  EXPECT_EQ(to_json(res),
            R"({"path":"/rec/s-mic.webm","duration_secs":12.5,"bytes_written":2048,"error":null,)"
            R"("disposition":{"kind":"cancelled","deletionVerified":false}})");
  // Negative infinity becomes null too, so path and duration_secs are both null here for different
  // reasons.
  MicCaptureResolution bad{std::nullopt, -kInf, 0, "device lost", D::Provisional{}};
  EXPECT_EQ(to_json(bad),
            R"({"path":null,"duration_secs":null,"bytes_written":0,"error":"device lost","disposition":{"kind":"provisional"}})");
}

TEST(MicRepliesJson, StartCancelPermissionDevices) {
  using S = MicStartResult;
  // The largest uint64_t must appear with all its digits; through a double it would be rounded to
  // 2^64.
  EXPECT_EQ(to_json(MicStartResult(S::Recording{"s-1", 18446744073709551615ull})),
            R"({"kind":"recording","sessionId":"s-1","epoch":18446744073709551615})");
  EXPECT_EQ(to_json(MicStartResult(S::Refused{MicRefusalReason::kConstructionBusy})),
            R"({"kind":"refused","reason":"constructionBusy"})");
  EXPECT_EQ(to_json(MicStartResult(S::Refused{MicRefusalReason::kRecorderRestartRequired})),
            R"({"kind":"refused","reason":"recorderRestartRequired"})");
  EXPECT_EQ(to_json(MicStartResult(S::Superseded{})), R"({"kind":"superseded"})");
  EXPECT_EQ(to_json(MicStartResult(S::StoppedBeforeStart{})), R"({"kind":"stoppedBeforeStart"})");
  EXPECT_EQ(to_json(MicStartResult(S::FailedUnverified{"x"})), R"({"kind":"failedUnverified","detail":"x"})");

  using C = MicCancelResult;
  EXPECT_EQ(to_json(MicCancelResult(C::DeletionPending{})), R"({"kind":"deletionPending"})");
  EXPECT_EQ(to_json(MicCancelResult(C::AlreadyDeleted{})), R"({"kind":"alreadyDeleted"})");
  // The commit is nested under committed and not merged into the reply, unlike the members of the
  // other outcomes.
  EXPECT_EQ(to_json(MicCancelResult(C::TooLateToDelete{DeletionCommit{true}})),
            R"({"kind":"tooLateToDelete","committed":{"kept":true}})");
  EXPECT_EQ(to_json(MicCancelResult(C::FailedToSchedule{"busy"})), R"({"kind":"failedToSchedule","detail":"busy"})");

  EXPECT_EQ(to_json(MicPermissionStatus{true}), R"({"microphone":true})");
  // No devices must give an empty array, not null.
  EXPECT_EQ(to_json(std::vector<MicDevice>{}), "[]");
  EXPECT_EQ(to_json(std::vector<MicDevice>{{"dev-1", "Desk mic", true}, {"dev-2", "Unknown", false}}),
            R"([{"id":"dev-1","name":"Desk mic","is_default":true},{"id":"dev-2","name":"Unknown","is_default":false}])");
}

TEST(SystemAudioRepliesJson, StartStopTruthCleanupPermission) {
  using S = StartCaptureResult;
  // The epoch is 2^53 + 1, which a double would round to 9007199254740992, so the expected text
  // catches any detour through floating point.
  LiveCapture live{"r", "s", 9007199254740993ull, CapturePlatform::kWindows, CaptureCompatibility::kNone};
  // The common end of the next three replies, closing brace included. The members of the live
  // capture stand beside kind in the same object, so the three texts differ in kind alone.
  const std::string live_keys = R"("captureRequestId":"r","sessionId":"s","epoch":9007199254740993,"platform":"windows","compatibility":"none"})";
  EXPECT_EQ(to_json(StartCaptureResult(S::Waiting{live})), R"({"kind":"waiting",)" + live_keys);
  EXPECT_EQ(to_json(StartCaptureResult(S::Recording{live})), R"({"kind":"recording",)" + live_keys);
  EXPECT_EQ(to_json(StartCaptureResult(S::LegacyLive{live})), R"({"kind":"legacyLive",)" + live_keys);
  EXPECT_EQ(to_json(StartCaptureResult(S::Rejected{"r", StartRejectReason::kProcessLockUnavailable, true})),
            R"({"kind":"rejected","captureRequestId":"r","reason":"processLockUnavailable","restartRequired":true})");
  // One terminal outcome can be held by the start result, the stop result and the truth message,
  // and all three must write the same text. Here the record is nested under result, with the
  // request id repeated outside it.
  const std::string terminal = std::string(R"({"kind":"terminal","captureRequestId":"req-1","result":)") + kCleanRecordJson + "}";
  EXPECT_EQ(to_json(StartCaptureResult(CaptureTerminal{"req-1", clean_record()})), terminal);
  EXPECT_EQ(to_json(StopCaptureResult(CaptureTerminal{"req-1", clean_record()})), terminal);
  EXPECT_EQ(to_json(CaptureTruthMessage(CaptureTerminal{"req-1", clean_record()})), terminal);

  using T = StopCaptureResult;
  // A stale stop reply repeats the epoch if there is one and writes null if not, so the key is
  // present in both rows.
  EXPECT_EQ(to_json(StopCaptureResult(T::Stale{"r", std::nullopt, StaleReason::kRestartRequired})),
            R"({"kind":"stale","captureRequestId":"r","epoch":null,"reason":"restartRequired"})");
  EXPECT_EQ(to_json(StopCaptureResult(T::Stale{"r", 4, StaleReason::kNoMatch})),
            R"({"kind":"stale","captureRequestId":"r","epoch":4,"reason":"noMatch"})");

  using M = CaptureTruthMessage;
  EXPECT_EQ(to_json(CaptureTruthMessage(M::FirstPacket{"r", 2, CapturePlatform::kWindows, false})),
            R"({"kind":"firstPacket","captureRequestId":"r","epoch":2,"platform":"windows","silent":false})");
  EXPECT_EQ(to_json(CaptureTruthMessage(M::Lost{"r", 2, CapturePlatform::kWindows, LossReason::kEndpointChanged})),
            R"({"kind":"lost","captureRequestId":"r","epoch":2,"platform":"windows","reason":"endpointChanged"})");

  using U = SuccessorCleanupResult;
  EXPECT_EQ(to_json(SuccessorCleanupResult(U::Retired{"r", "s", 1})),
            R"({"kind":"retired","captureRequestId":"r","sessionId":"s","epoch":1})");
  // Epoch 0 is an ordinary number here and is written as 0, not as null.
  EXPECT_EQ(to_json(SuccessorCleanupResult(U::Ambiguous{"r", "s", 0, "cleanup epoch is invalid"})),
            R"({"kind":"ambiguous","captureRequestId":"r","sessionId":"s","epoch":0,"detail":"cleanup epoch is invalid"})");

  EXPECT_EQ(to_json(CapturePermissionStatus{true, false}), R"({"screen_recording":true,"was_previously_granted":false})");
}

// These are names that the replies above do not write out; the reasons busy and retired, for
// example, appear in none of them.
TEST(RejectAndStaleReasons, Names) {
  EXPECT_EQ(to_string(StartRejectReason::kBusy), "busy");
  EXPECT_EQ(to_string(StartRejectReason::kInvalidState), "invalidState");
  EXPECT_EQ(to_string(StartRejectReason::kQuarantineExhausted), "quarantineExhausted");
  EXPECT_EQ(to_string(StaleReason::kRetired), "retired");
}

}  // namespace
}  // namespace vr::messages
