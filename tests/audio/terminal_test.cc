// Terminal records: the builders, the acceptance test, the terminal decision, the
// consistency test, and the slot that publishes a committed record.
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/terminal.h"
#include "audio_fixture.h"
#include "encoder/pipeline.h"
#include "platform/temp_folder.h"

namespace vr::audio {
namespace {

using messages::CapturePlatform;
using messages::LossReason;
using messages::ProbeResult;
using messages::TerminalDisposition;
using messages::TerminalRecord;
using testing::finalized_pipeline;
using testing::valid_probe;
using Kind = ProbeResult::Kind;


// The defaults describe a capture that received audio and lost nothing, which is what a clean
// record needs. The id "req-1", session "sess" and epoch 7 reappear in expected texts such as
// "terminal:req-1:7", so changing them here breaks those comparisons.
CaptureEntry entry(bool first_packet = true, std::optional<LossReason> loss = std::nullopt,
                   std::string id = "req-1") {
  CaptureEntry e = CaptureEntry::identity(std::move(id), "sess", 7);
  e.first_packet_observed = first_packet;
  e.loss_reason = loss;
  return e;
}

// Serves both as an input and as an expected value. Comparing two probes includes their text, so
// the wording passed here has to match exactly.
ProbeResult missing(std::string d) { return ProbeResult::failed(Kind::kMissing, std::move(d)); }

// The inputs hold only a pointer to the entry, so the caller's entry must outlive the decision.
// The probe is wrapped in a callable, which lets decide_terminal choose whether to run it at all.
// Drained is set to true because a bridge that did not drain ends the decision at its first rule.
TerminalDecisionInputs decision(const CaptureEntry& e, encoder::PipelineResult p, ProbeResult probe) {
  TerminalDecisionInputs in;
  in.entry = &e;
  in.drained = true;
  in.pipeline = std::move(p);
  in.probe = [probe] { return probe; };
  return in;
}

TEST(TerminalBuilders, StoppedBeforeStartRecord) {
  TerminalRecord r = build_stopped_before_start_terminal("req-1", "sess", CapturePlatform::kWindows, 7);
  EXPECT_EQ(r.terminal_id, "terminal:req-1:7");
  EXPECT_EQ(r.disposition, TerminalDisposition::kStoppedBeforeStart);
  EXPECT_EQ(r.loss_reason, LossReason::kStopBeforeStart);
  EXPECT_EQ(r.first_packet_observed, false);
  EXPECT_EQ(r.probe, ProbeResult::failed(Kind::kEmpty, "stopped before capture admission for sess"));
  EXPECT_EQ(r.detail, "no system audio was captured");
  // The encoder counts as finalized without an error, since nothing was recorded and so nothing
  // went wrong in it.
  EXPECT_EQ(r.encoder, (messages::EncoderOutcome{true, std::nullopt}));
  EXPECT_FALSE(r.path);
  EXPECT_TRUE(validate_terminal_record(r));

  TerminalRecord mac = build_stopped_before_start_terminal("req-1", "sess", CapturePlatform::kMacos, 7);
  // The macOS record carries a compatibility mark, and the validator has to accept it in that form
  // too.
  EXPECT_EQ(mac.compatibility, messages::CaptureCompatibility::kMacosLegacyF1);
  EXPECT_FALSE(mac.first_packet_observed);
  EXPECT_TRUE(validate_terminal_record(mac));
}

TEST(TerminalBuilders, FailedRecordAdjustsTheReasonAskedFor) {
  struct Case {
    LossReason asked;
    bool first_packet;
    LossReason written;
  };
  // A reason is kept only if it fits a failed record with this packet history; otherwise
  // kEncoderFinalizeFailed is written. For example, kEndpointChanged stays when no packet had
  // arrived but is replaced after one, and kInitFailed behaves the same way. kWorkerExited is
  // replaced here because it belongs to a degraded record, which keeps its artifact.
  const Case cases[] = {
      {LossReason::kWorkerExited, true, LossReason::kEncoderFinalizeFailed},
      {LossReason::kWorkerPanic, false, LossReason::kEncoderFinalizeFailed},
      {LossReason::kDataDiscontinuity, true, LossReason::kEncoderFinalizeFailed},
      {LossReason::kEncoderConsumerClosed, true, LossReason::kEncoderFinalizeFailed},
      {LossReason::kEndpointChanged, true, LossReason::kEncoderFinalizeFailed},
      {LossReason::kEndpointChanged, false, LossReason::kEndpointChanged},
      {LossReason::kInitFailed, false, LossReason::kInitFailed},
      {LossReason::kInitFailed, true, LossReason::kEncoderFinalizeFailed},
      {LossReason::kFirstPacketTimeout, false, LossReason::kFirstPacketTimeout},
      {LossReason::kShutdownTimeout, true, LossReason::kShutdownTimeout},
      {LossReason::kProbeFailed, true, LossReason::kProbeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(messages::to_string(c.asked)) + (c.first_packet ? " after" : " before"));
    // The default pipeline result has no error of its own, so the detail "why" has to fill the
    // encoder error as well.
    TerminalRecord r = build_failed_terminal_from_str(entry(c.first_packet), c.asked, "why",
                                                      encoder::PipelineResult{}, missing("none"));
    EXPECT_EQ(r.loss_reason, c.written);
    EXPECT_EQ(r.disposition, TerminalDisposition::kFailedUnverified);
    EXPECT_EQ(r.detail, "why");
    // A failed probe means that the encoder did finish and only its output was refused, so the
    // encoder part stays finalized and free of errors. With the other reasons the encoder counts
    // as not finalized.
    const bool probe_failed = c.written == LossReason::kProbeFailed;
    EXPECT_EQ(r.encoder.finalized, probe_failed);
    EXPECT_EQ(r.encoder.error, probe_failed ? std::nullopt : std::optional<std::string>("why"));
    EXPECT_TRUE(validate_terminal_record(r));
  }
  // The encoder's own error wins over the detail; a path is never kept.
  TerminalRecord r = build_failed_terminal_from_str(entry(), LossReason::kShutdownTimeout, "why",
                                                    encoder::PipelineResult::failure("disk full"), missing("x"));
  EXPECT_EQ(r.encoder.error, "disk full");
  // The input has a path, 10 seconds and 1000 bytes, and the failed record must drop all three.
  // Otherwise a reader could take the refused artifact for a usable one.
  auto with_path = finalized_pipeline(10, 1000);
  r = build_failed_terminal_from_str(entry(), LossReason::kShutdownTimeout, "why", with_path, missing("x"));
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.duration_secs, 0.0);
  EXPECT_EQ(r.bytes_written, 0u);
}

TEST(TerminalBuilders, QuarantineAndRejectedKeptRecords) {
  TerminalRecord q = build_quarantine_terminal(entry(true));
  EXPECT_EQ(q.loss_reason, LossReason::kShutdownTimeout);
  // The explanation goes into the encoder error and the probe text, while the detail stays empty.
  EXPECT_EQ(q.encoder, (messages::EncoderOutcome{false, "native cleanup exceeded the absolute shutdown deadline"}));
  EXPECT_EQ(q.probe, missing("cleanup remains owned by the bounded quarantine reaper"));
  EXPECT_FALSE(q.detail);
  EXPECT_TRUE(validate_terminal_record(q));
  // Cleanup can also run out of time before any packet arrived, so the quarantine record has to
  // validate with either packet history.
  EXPECT_TRUE(validate_terminal_record(build_quarantine_terminal(entry(false))));

  // The entry needs its first packet here: the validator refuses kProbeFailed without one, as a
  // row of RefusesBrokenRecords shows.
  TerminalRecord k = build_rejected_kept_terminal(entry(true));
  EXPECT_EQ(k.loss_reason, LossReason::kProbeFailed);
  EXPECT_EQ(k.detail, "finalized artifact failed terminal validation");
  EXPECT_EQ(k.probe, ProbeResult::failed(Kind::kMalformed, "terminal builder rejected artifact"));
  EXPECT_TRUE(validate_terminal_record(k));
}

TEST(AcceptanceTest, DurationBytesAndProbeMustAgree) {
  struct Case {
    const char* name;
    // Where a row tests a limit, pipeline and probe carry the same out-of-range value, for example
    // 10'800.5 seconds on both sides. The two then agree, so only the limit itself can refuse
    // them.
    encoder::PipelineResult pipeline;
    ProbeResult probe;
    bool passes;
  };
  // Durations may differ by 0.02 s in either direction plus a tiny slack for rounding: 1.02
  // against 1.00 passes, 1.0201 does not. Bytes have no tolerance, so 5000 against 5001 fails.
  // Zero values fail even when both sides agree. NaN needs its own row because every ordering
  // comparison with it is false, so a check that only rejects differences above the limit would
  // let it through.
  const Case cases[] = {
      {"exact", finalized_pipeline(10.0, 5000), valid_probe(10.0, 5000), true},
      {"probe 0.02 s longer", finalized_pipeline(10.0, 5000), valid_probe(10.02, 5000), true},
      {"probe 0.03 s longer", finalized_pipeline(10.0, 5000), valid_probe(10.03, 5000), false},
      // 1.02 - 1.00 is a hair over 0.02 in doubles; it still agrees.
      {"probe 1.02 against 1.00", finalized_pipeline(1.0, 5000), valid_probe(1.02, 5000), true},
      {"probe 1.00 against 1.02", finalized_pipeline(1.02, 5000), valid_probe(1.0, 5000), true},
      {"probe 1.0201 against 1.00", finalized_pipeline(1.0, 5000), valid_probe(1.0201, 5000), false},
      {"zero duration", finalized_pipeline(0.0, 5000), valid_probe(0.0, 5000), false},
      {"NaN duration", finalized_pipeline(std::nan(""), 5000), valid_probe(10.0, 5000), false},
      {"over three hours", finalized_pipeline(10'800.5, 5000), valid_probe(10'800.5, 5000), false},
      {"three hours", finalized_pipeline(10'800.0, 5000), valid_probe(10'800.0, 5000), true},
      {"no bytes", finalized_pipeline(10.0, 0), valid_probe(10.0, 0), false},
      {"bytes differ", finalized_pipeline(10.0, 5000), valid_probe(10.0, 5001), false},
      {"too large", finalized_pipeline(10.0, kMaxTrackBytes + 1), valid_probe(10.0, kMaxTrackBytes + 1), false},
      {"no frames", finalized_pipeline(10.0, 5000), valid_probe(10.0, 5000, 0), false},
      {"too many frames", finalized_pipeline(10.0, 5000), valid_probe(10.0, 5000, kMaxTrackPackets + 1), false},
      {"other container", finalized_pipeline(10.0, 5000), ProbeResult::valid("mkv", "opus", 500, 5000, 10.0), false},
      {"other codec", finalized_pipeline(10.0, 5000), ProbeResult::valid("webm", "vorbis", 500, 5000, 10.0), false},
      {"not valid", finalized_pipeline(10.0, 5000), ProbeResult::failed(Kind::kMalformed, "x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_acceptance_test(c.pipeline, c.probe), c.passes);
    // The builder must accept exactly the pairs that the acceptance test accepts, and return
    // nothing for the rest. The default entry already meets the other needs of a clean record, so
    // pipeline and probe alone decide.
    auto kept = build_kept_terminal(entry(), TerminalDisposition::kClean, c.probe, c.pipeline);
    EXPECT_EQ(kept.has_value(), c.passes);
    if (kept) {
      EXPECT_TRUE(validate_terminal_record(*kept));
    }
  }
  // A path and no error are required as well.
  auto no_path = finalized_pipeline(10.0, 5000);
  // Metrics and probe are those of the "exact" row, so only the missing path can be the cause of
  // the refusal.
  no_path.path.reset();
  EXPECT_FALSE(build_kept_terminal(entry(), TerminalDisposition::kClean, valid_probe(10.0, 5000), no_path));
  auto with_error = finalized_pipeline(10.0, 5000);
  with_error.error = "late error";
  EXPECT_FALSE(build_kept_terminal(entry(), TerminalDisposition::kClean, valid_probe(10.0, 5000), with_error));
}

TEST(TerminalDecision, FirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    bool first_packet;
    std::optional<LossReason> loss;
    bool drained;
    bool stopped_before_start;
    bool endpoint_before_first;
    encoder::PipelineResult pipeline;
    ProbeResult probe;
    TerminalDisposition disposition;
    // The loss in the finished record, which can differ from the recorded one given above:
    // kInitFailed goes in and kEncoderFinalizeFailed comes out.
    std::optional<LossReason> written;
    std::optional<std::string> detail;
    ProbeResult expected_probe;
  };
  const auto good = finalized_pipeline(10.0, 5000);
  auto no_path = good;
  no_path.path.reset();
  // The early rows leave later rules switched on to prove the order. "not drained" also sets both
  // before-start flags and has a good artifact, yet the shutdown timeout wins; "stopped before
  // start" still has the endpoint flag set. After these come the encoder error, the missing path
  // and the loss that does not fit, and only then is the probe consulted. kWorkerExited allows a
  // degraded record after a first packet but not before one.
  const Case cases[] = {
      {"not drained", true, std::nullopt, false, true, true, good, valid_probe(10, 5000),
       TerminalDisposition::kFailedUnverified, LossReason::kShutdownTimeout,
       "PCM bridge did not drain before the absolute shutdown deadline",
       missing("artifact was aborted after shutdown timeout")},
      {"stopped before start", false, std::nullopt, true, true, true, good, valid_probe(10, 5000),
       TerminalDisposition::kStoppedBeforeStart, LossReason::kStopBeforeStart, "no system audio was captured",
       ProbeResult::failed(Kind::kEmpty, "stopped before capture admission for sess")},
      {"endpoint changed before first packet", false, LossReason::kEndpointChanged, true, false, true, good,
       valid_probe(10, 5000), TerminalDisposition::kFailedUnverified, LossReason::kEndpointChanged,
       "default render endpoint changed before first packet", missing("artifact was aborted before the first packet")},
      {"encoder error", true, std::nullopt, true, false, false, encoder::PipelineResult::failure("mux failed"),
       valid_probe(10, 5000), TerminalDisposition::kFailedUnverified, LossReason::kEncoderFinalizeFailed,
       "mux failed", missing("encoder did not finalize an artifact")},
      {"encoder context missing", true, std::nullopt, true, false, false,
       encoder::PipelineResult::failure("encoder context missing"), valid_probe(10, 5000),
       TerminalDisposition::kFailedUnverified, LossReason::kEncoderFinalizeFailed, "encoder context missing",
       missing("encoder did not finalize an artifact")},
      {"no path", true, std::nullopt, true, false, false, no_path, valid_probe(10, 5000),
       TerminalDisposition::kFailedUnverified, LossReason::kEncoderFinalizeFailed, "encoder produced no artifact path",
       missing("encoder produced no artifact")},
      {"sticky loss", true, LossReason::kInitFailed, true, false, false, good, valid_probe(10, 5000),
       TerminalDisposition::kFailedUnverified, LossReason::kEncoderFinalizeFailed,
       "sticky loss cannot use the uploadable degraded arm", missing("artifact arm is incompatible with the sticky loss")},
      {"degraded loss before any packet", false, LossReason::kWorkerExited, true, false, false, good,
       ProbeResult::failed(Kind::kEmpty, "no packets"), TerminalDisposition::kFailedUnverified,
       LossReason::kEncoderFinalizeFailed, "sticky loss cannot use the uploadable degraded arm",
       missing("artifact arm is incompatible with the sticky loss")},
      {"clean", true, std::nullopt, true, false, false, good, valid_probe(10, 5000), TerminalDisposition::kClean,
       std::nullopt, std::nullopt, valid_probe(10, 5000)},
      {"degraded", true, LossReason::kWorkerExited, true, false, false, good, valid_probe(10.02, 5000),
       TerminalDisposition::kDegraded, LossReason::kWorkerExited, std::nullopt, valid_probe(10.02, 5000)},
      {"probe disagrees", true, std::nullopt, true, false, false, good, valid_probe(10.03, 5000),
       TerminalDisposition::kFailedUnverified, LossReason::kProbeFailed,
       "finalized artifact did not satisfy the WebM/Opus probe contract",
       ProbeResult::failed(Kind::kMalformed, "finalized artifact metrics were not positive or did not agree")},
      {"probe deadline", true, std::nullopt, true, false, false, good,
       ProbeResult::failed(Kind::kParserError, "probe deadline expired before handle read"),
       TerminalDisposition::kFailedUnverified, LossReason::kProbeFailed,
       "finalized artifact did not satisfy the WebM/Opus probe contract",
       ProbeResult::failed(Kind::kParserError, "probe deadline expired before handle read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureEntry e = entry(c.first_packet, c.loss);
    auto in = decision(e, c.pipeline, c.probe);
    in.drained = c.drained;
    in.stopped_before_start = c.stopped_before_start;
    in.endpoint_changed_before_first_packet = c.endpoint_before_first;
    // Counts the announcements rather than just noting one, so a decision that probed twice would
    // fail as well.
    int probing = 0;
    in.on_probing = [&] { ++probing; };
    TerminalRecord r = decide_terminal(std::move(in));
    EXPECT_EQ(r.disposition, c.disposition);
    EXPECT_EQ(r.loss_reason, c.written);
    EXPECT_EQ(r.detail, c.detail);
    // A failed record may not carry a valid probe. When a valid probe disagrees, as with 10.03 s
    // against 10.0 s, the record therefore gets a kMalformed probe in its place, while a probe
    // that failed by itself is kept with its own text.
    EXPECT_EQ(r.probe, c.expected_probe);
    // Probing is expected only in rows that get as far as the artifact: those ending with a valid
    // probe, and those refused because of the probe. The earlier rules must return without
    // announcing it.
    const bool artifact_arm = c.expected_probe.kind == Kind::kValid || c.written == LossReason::kProbeFailed;
    EXPECT_EQ(probing, artifact_arm ? 1 : 0);
    if (c.disposition == TerminalDisposition::kClean || c.disposition == TerminalDisposition::kDegraded) {
      EXPECT_EQ(r.path, good.path);
      // In the degraded row the probe reports 10.02 s, but the record says 10.0: the duration is
      // taken from the pipeline, and the probe only confirms it.
      EXPECT_EQ(r.duration_secs, 10.0);
      EXPECT_EQ(r.bytes_written, 5000u);
      EXPECT_EQ(r.retained_signal, good.signal);
    }
    EXPECT_TRUE(validate_terminal_record(r));
  }
}

// Every record a builder makes from an input that can happen passes the consistency
// test, so no commit is ever refused for its record. The inputs follow the claimers:
// the stop (no recorded loss; stopped before start when no packet came), the
// supervisor (the worker's reason recorded), and a failed start's own record.
TEST(TerminalDecision, EveryReachableRecordPassesValidation) {
  // The reasons a worker can end with. Those that the decision writes by itself, such as
  // kShutdownTimeout and kProbeFailed, are left out.
  const LossReason worker_reasons[] = {LossReason::kInitFailed,       LossReason::kFirstPacketTimeout,
                                       LossReason::kStopBeforeStart,  LossReason::kDataDiscontinuity,
                                       LossReason::kWorkerExited,     LossReason::kWorkerPanic,
                                       LossReason::kEndpointChanged,  LossReason::kEncoderConsumerClosed};
  // Filters out pairs that cannot occur. A first-packet timeout or a stop before the start rules
  // out an earlier packet, while a discontinuity needs one to have arrived. The other reasons can
  // come at either time.
  auto reachable = [](std::optional<LossReason> loss, bool first_packet) {
    if (!loss) return true;
    switch (*loss) {
      case LossReason::kFirstPacketTimeout:
      case LossReason::kStopBeforeStart:
        return !first_packet;
      case LossReason::kDataDiscontinuity:
        return first_packet;
      default:
        return true;
    }
  };
  auto no_path = finalized_pipeline(10.0, 5000);
  no_path.path.reset();
  // One pair for each way the artifact part can end: agreement, durations one second apart, an
  // empty file, no handle, an encoder error and no path. The last two keep a valid probe, so the
  // failure has to come from the pipeline.
  const std::pair<encoder::PipelineResult, ProbeResult> outcomes[] = {
      {finalized_pipeline(10.0, 5000), valid_probe(10.0, 5000)},
      {finalized_pipeline(10.0, 5000), valid_probe(11.0, 5000)},
      {finalized_pipeline(0.0, 300), ProbeResult::failed(Kind::kEmpty, "no audio packets")},
      {finalized_pipeline(10.0, 5000), missing_handle_probe()},
      {encoder::PipelineResult::failure("encoder context missing"), valid_probe(10.0, 5000)},
      {no_path, valid_probe(10.0, 5000)},
  };
  int checked = 0;
  for (bool supervisor : {false, true}) {
    for (bool first_packet : {false, true}) {
      std::vector<std::optional<LossReason>> losses = {std::nullopt};
      for (LossReason r : worker_reasons) losses.push_back(r);
      for (auto loss : losses) {
        if (!reachable(loss, first_packet)) continue;
        // The supervisor acts on a worker that ended with a reason, so a missing loss does not
        // belong to it, and kStopBeforeStart belongs to the stop.
        if (supervisor && (!loss || *loss == LossReason::kStopBeforeStart)) continue;
        for (bool drained : {true, false}) {
          for (const auto& [pipeline, probe] : outcomes) {
            // Only the supervisor's claim records a loss in the registry.
            CaptureEntry e = entry(first_packet, loss);
            auto in = decision(e, pipeline, probe);
            in.drained = drained;
            // The two before-start flags are never both true here, since one needs the stop as
            // claimer and the other the supervisor. Setting them freely would test inputs that
            // cannot happen.
            in.stopped_before_start = !first_packet && !supervisor;
            in.endpoint_changed_before_first_packet =
                supervisor && !first_packet && loss.value_or(LossReason::kUnknown) == LossReason::kEndpointChanged;
            TerminalRecord r = decide_terminal(std::move(in));
            EXPECT_TRUE(validate_terminal_record(r))
                << (supervisor ? "supervisor" : "stop") << " first_packet=" << first_packet
                << " loss=" << (loss ? messages::to_string(*loss) : "none") << " drained=" << drained
                << " probe=" << messages::probe_kind_name(probe.kind) << " -> " << messages::to_json(r);
            ++checked;
          }
        }
      }
    }
  }
  // A failed start's own record: its cause with the fixed encoder and probe parts, or
  // the stopped-before-start record for a stop that won.
  for (bool first_packet : {false, true}) {
    for (LossReason cause : worker_reasons) {
      if (!reachable(cause, first_packet)) continue;
      CaptureEntry e = entry(first_packet);
      // A stop that won needs the other builder, because the validator refuses a failed record
      // whose loss is kStopBeforeStart.
      TerminalRecord r =
          cause == LossReason::kStopBeforeStart
              ? build_stopped_before_start_terminal(e.capture_request_id, e.session_id, e.platform, e.epoch)
              : build_failed_terminal_from_str(e, cause, "start failed",
                                               encoder::PipelineResult::failure("capture did not reach Windows Live"),
                                               missing("capture did not reach Windows Live"));
      EXPECT_TRUE(validate_terminal_record(r)) << messages::to_json(r);
      ++checked;
    }
  }
  for (bool first_packet : {false, true}) {
    EXPECT_TRUE(validate_terminal_record(build_quarantine_terminal(entry(first_packet))));
  }
  // Guards against filters that skip everything, which would let the test pass without checking a
  // record. With the present tables, 27 combinations of claimer, packet and loss, times 2 drain
  // states, times 6 outcomes, give 324, and the failed starts add 13, so 337 are checked.
  EXPECT_GT(checked, 0);

  // An empty captureRequestId can never be valid: the start command refuses it before
  // admission, and a record of it would be refused by the commit.
  CaptureEntry unnamed = entry(true, std::nullopt, "");
  // Apart from the empty id these are the inputs of a clean record, so the id alone causes the
  // refusal.
  EXPECT_FALSE(validate_terminal_record(decide_terminal(decision(unnamed, finalized_pipeline(10, 5000),
                                                                 valid_probe(10, 5000)))));
}

TEST(TerminalValidation, RefusesBrokenRecords) {
  const TerminalRecord clean = *build_kept_terminal(entry(), TerminalDisposition::kClean, valid_probe(10, 5000),
                                                    finalized_pipeline(10, 5000));
  // If the starting record were already invalid, each row below would pass without testing its
  // change.
  ASSERT_TRUE(validate_terminal_record(clean));
  struct Case {
    const char* name;
    std::function<void(TerminalRecord&)> change;
  };
  const Case cases[] = {
      {"schema 2", [](TerminalRecord& r) { r.schema_version = 2; }},
      {"empty id", [](TerminalRecord& r) { r.capture_request_id.clear(); }},
      {"terminal id of another epoch", [](TerminalRecord& r) { r.terminal_id = "terminal:req-1:8"; }},
      {"epoch 2^53",
       [](TerminalRecord& r) {
         // The terminal id is rebuilt to match the new epoch. With the old id the record would be
         // refused for the mismatch, and the upper limit of the epoch would go untested. The row
         // for epoch 0 does the same.
         r.epoch = kMaxEpoch + 1;
         r.terminal_id = format_terminal_id(r.capture_request_id, *r.epoch);
       }},
      {"epoch 0",
       [](TerminalRecord& r) {
         r.epoch = 0;
         r.terminal_id = format_terminal_id(r.capture_request_id, 0);
       }},
      {"duration 10800.5", [](TerminalRecord& r) { r.duration_secs = 10'800.5; }},
      {"duration NaN", [](TerminalRecord& r) { r.duration_secs = std::nan(""); }},
      {"duration infinite", [](TerminalRecord& r) { r.duration_secs = INFINITY; }},
      {"bytes 2^53", [](TerminalRecord& r) { r.bytes_written = 9'007'199'254'740'992ull; }},
      {"clean without first packet", [](TerminalRecord& r) { r.first_packet_observed = false; }},
      {"clean with a loss", [](TerminalRecord& r) { r.loss_reason = LossReason::kWorkerExited; }},
      {"clean with an encoder error", [](TerminalRecord& r) { r.encoder.error = "x"; }},
      {"clean with an empty path", [](TerminalRecord& r) { r.path = ""; }},
      {"degraded with a sticky loss",
       [](TerminalRecord& r) {
         // The record already has its first packet and would be a proper degraded one with
         // kWorkerExited, so it is the reason kInitFailed that gets refused.
         r.disposition = TerminalDisposition::kDegraded;
         r.loss_reason = LossReason::kInitFailed;
       }},
      {"failed with stopBeforeStart",
       [](TerminalRecord& r) {
         // Starts from a failed record, because changing the disposition of the clean one would
         // break several rules at once. The loss is overwritten after building, when the builder
         // can no longer adjust it.
         r = build_failed_terminal_from_str(entry(false), LossReason::kShutdownTimeout, "x", {}, missing("x"));
         r.loss_reason = LossReason::kStopBeforeStart;
       }},
      {"failed without a loss",
       [](TerminalRecord& r) {
         r = build_failed_terminal_from_str(entry(false), LossReason::kShutdownTimeout, "x", {}, missing("x"));
         r.loss_reason.reset();
       }},
      {"failed with a valid probe",
       [](TerminalRecord& r) {
         r = build_failed_terminal_from_str(entry(false), LossReason::kShutdownTimeout, "x", {}, valid_probe(1, 1));
       }},
      {"unknown on windows with an epoch",
       [](TerminalRecord& r) {
         // kUnknown is refused as long as the record has an epoch. The same record is accepted
         // after this loop, once the epoch is gone and the id has its local form.
         r = build_failed_terminal_from_str(entry(false), LossReason::kUnknown, "x", {}, missing("x"));
       }},
      {"probeFailed without first packet",
       [](TerminalRecord& r) {
         // Only the missing packet is wrong here: FailedRecordAdjustsTheReasonAskedFor validates a
         // kProbeFailed record whose entry has one.
         r = build_failed_terminal_from_str(entry(false), LossReason::kProbeFailed, "x", {}, missing("x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so the changes do not add up from one row to the next.
    TerminalRecord r = clean;
    c.change(r);
    EXPECT_FALSE(validate_terminal_record(r));
  }
  // A record the front end builds for a local failure carries no epoch.
  TerminalRecord local = build_failed_terminal_from_str(entry(false), LossReason::kUnknown, "x", {}, missing("x"));
  local.epoch.reset();
  // Without an epoch the usual "terminal:req-1:7" form has nothing to refer to, so the id has to
  // change together with the epoch.
  local.terminal_id = "local-fu:v1:req-1";
  EXPECT_TRUE(validate_terminal_record(local));
  TerminalRecord negative_zero = local;
  // Negative zero compares equal to 0.0, so it lies inside the allowed range. A check on the sign
  // bit would wrongly refuse it.
  negative_zero.duration_secs = -0.0;
  EXPECT_TRUE(validate_terminal_record(negative_zero));
}

TEST(TerminalSlot, FirstRecordStaysAndWakesEveryWaiter) {
  TerminalSlot slot;
  const auto& clock = system_monotonic_clock();
  EXPECT_FALSE(wait_for_terminal(slot, clock.now() - std::chrono::seconds(1), clock)) << "past deadline, empty";
  TerminalRecord first = build_quarantine_terminal(entry());
  TerminalRecord second = build_stopped_before_start_terminal("req-1", "sess", CapturePlatform::kWindows, 7);
  // The vector has its full size before any thread starts and must not be resized while they run,
  // because each thread writes through a reference to its own element.
  std::vector<std::optional<TerminalRecord>> seen(3);
  std::vector<std::thread> waiters;
  for (auto& s : seen) {
    // Five minutes is only a guard against hanging. The publishing below should release the
    // waiters long before that.
    waiters.emplace_back([&] { s = wait_for_terminal(slot, clock.now() + std::chrono::minutes(5), clock); });
  }
  // A waiter may look at the slot before the first call, between the two calls or after both. It
  // must see the first record in each case, so the second call may not replace it.
  publish_terminal(slot, first);
  publish_terminal(slot, second);
  // The results may only be read after the joins; reading them earlier would race with the threads
  // writing them.
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, first);
  // The slot is examined before the deadline counts, so a record already there is returned even
  // when time has run out.
  EXPECT_EQ(wait_for_terminal(slot, clock.now() - std::chrono::seconds(1), clock), first) << "past deadline, filled";

  TerminalSlot poisoned;
  // With a poisoned slot, publishing stores nothing and the wait returns empty. The far deadline
  // makes a mistake visible: a wait that ignored the poison would hold up the test for five
  // minutes.
  poisoned.record.poison();
  publish_terminal(poisoned, first);
  EXPECT_FALSE(poisoned.record.lock()->has_value());
  EXPECT_FALSE(wait_for_terminal(poisoned, clock.now() + std::chrono::minutes(5), clock));
}

// The artifact arm on a real file: the encoder writes one second, the retained
// handle is probed while locked, and the record keeps the file.
TEST(TerminalDecision, RealFileIsProbedThroughTheRetainedHandle) {
  vr::testing_support::TempFolder dir;
  const auto path = dir / "s1-1-tab.webm";
  // O_EXCL makes the open fail if the file already exists, so the bytes probed later come from
  // this run. O_RDWR is needed because the file is first written and then read back for the probe.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  auto pipeline = encoder::spawn_encoder_pipeline(encoder::recording_encoder_config(), std::move(fd), path);
  ASSERT_TRUE(pipeline.ok());
  // One second at 48 kHz. A step of 0.05 radians per sample gives a tone of about 382 Hz, since
  // 48'000 * 0.05 / 6.283 is about 382, at an amplitude well below full scale.
  std::vector<float> tone(48'000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  ASSERT_TRUE(pipeline->send(encoder::EncoderMessage::samples(tone)));
  ASSERT_TRUE(pipeline->send(encoder::EncoderMessage::finish()));
  // The handle is taken before the pipeline is stopped and stays in this function, so the finished
  // file can still be probed afterwards.
  encoder::RetainedArtifactHandle retained = pipeline->retained_handle();
  encoder::PipelineResult result = encoder::stop_encoder_pipeline(*pipeline);
  // The error is dereferenced only when the assertion fails, which is exactly when there is one.
  ASSERT_FALSE(result.error) << *result.error;

  CaptureEntry e = entry(true);
  TerminalDecisionInputs in;
  in.entry = &e;
  in.drained = true;
  in.pipeline = result;
  const auto& clock = system_monotonic_clock();
  // The deadline is fixed on this line, not when the probe runs, so time spent before
  // decide_terminal calls it counts against the 30 seconds.
  in.probe = retained_artifact_probe(retained, clock.now() + std::chrono::seconds(30), clock);
  TerminalRecord r = decide_terminal(std::move(in));
  EXPECT_EQ(r.disposition, TerminalDisposition::kClean) << messages::to_json(r);
  EXPECT_EQ(r.path, path.string());
  EXPECT_EQ(r.probe.kind, Kind::kValid);
  EXPECT_TRUE(validate_terminal_record(r));

  // Past the deadline the probe gives up and the record says why.
  in = decision(e, result, missing("unused"));
  in.probe = retained_artifact_probe(retained, clock.now() - std::chrono::seconds(1), clock);
  r = decide_terminal(std::move(in));
  EXPECT_EQ(r.loss_reason, LossReason::kProbeFailed);
  EXPECT_EQ(r.probe.kind, Kind::kParserError);

  // No handle at all.
  in = decision(e, result, missing("unused"));
  // A default handle refers to no file. The deadline is the current moment, yet the expected
  // answer is the missing handle and not an expired deadline, so the handle has to be checked
  // first.
  in.probe = retained_artifact_probe(encoder::RetainedArtifactHandle(), clock.now(), clock);
  EXPECT_EQ(decide_terminal(std::move(in)).probe, missing_handle_probe());
}

}  // namespace
}  // namespace vr::audio
