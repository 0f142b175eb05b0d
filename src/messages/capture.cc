/*
 * Writes the capture results and channel messages as JSON and converts their enumerations to and
 * from names. For a result with several outcomes, std::visit picks the alternative held, and that
 * alternative fixes the kind key and the members after it. Nested records are handed to the writer
 * of their own type right after their key, so a change to such a writer shows up wherever the
 * record is used. Three enumerations take their names from tables indexed by the enum value and
 * are read back by searching the same table; the others use a switch or a comparison.
 */
#include "messages/capture.h"

#include <array>

namespace vr::messages {

namespace {

// Merges several lambdas into one callable, so std::visit chooses the handler by the type of the
// alternative held. An alternative without a handler does not compile, so a variant cannot grow
// without its writer being extended.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas, whose types have no names to
// write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One name for each LossReason in declaration order: initFailed is at 0 and unknown at 11. A value
// inserted in the middle of the enum alone would shift the later names without a compile error,
// and a name too few would leave an empty entry at the end, because the size is fixed at 12.
constexpr std::array<std::string_view, 12> kLossReasons = {
    "initFailed",       "firstPacketTimeout",    "stopBeforeStart", "dataDiscontinuity",
    "workerExited",     "workerPanic",           "endpointChanged", "encoderConsumerClosed",
    "shutdownTimeout",  "encoderFinalizeFailed", "probeFailed",     "unknown",
};
// Paired by position with TerminalDisposition; index 3, failedUnverified, is what a record writes
// when its disposition was not set.
constexpr std::array<std::string_view, 5> kDispositions = {
    "clean", "degraded", "stoppedBeforeStart", "failedUnverified", "legacyUnverified",
};
// Paired by position with CaptureCompatibility. The value kNone is written as the string "none",
// not as null.
constexpr std::array<std::string_view, 2> kCompatibilities = {"none", "macosLegacyF1"};

// Serves the three live start replies, whose members are the same. The kind has to be passed in,
// because here the reply is seen only as its LiveCapture base.
void write_live(JsonWriter& w, std::string_view kind, const LiveCapture& v) {
  w.begin_object();
  w.key("kind").string(kind);
  w.key("captureRequestId").string(v.capture_request_id);
  w.key("sessionId").string(v.session_id);
  w.key("epoch").u64(v.epoch);
  w.key("platform").string(to_string(v.platform));
  w.key("compatibility").string(to_string(v.compatibility));
  w.end_object();
}

// For alternatives that carry no data: the kind provisional gives {"kind":"provisional"}.
void write_unit(JsonWriter& w, std::string_view kind) {
  w.begin_object();
  w.key("kind").string(kind);
  w.end_object();
}

}  // namespace

// Any value other than kMacos reads as windows, so a further platform needs a branch of its own.
std::string_view to_string(CapturePlatform v) {
  return v == CapturePlatform::kMacos ? "macos" : "windows";
}

// The index is not range-checked here or in the next two functions, so the value must be one of
// the declared enumerators.
std::string_view to_string(CaptureCompatibility v) {
  return kCompatibilities[static_cast<size_t>(v)];
}

std::string_view to_string(TerminalDisposition v) { return kDispositions[static_cast<size_t>(v)]; }

std::string_view to_string(LossReason v) { return kLossReasons[static_cast<size_t>(v)]; }

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// left without a case.
std::string_view to_string(StartRejectReason v) {
  switch (v) {
    case StartRejectReason::kBusy: return "busy";
    case StartRejectReason::kInvalidState: return "invalidState";
    case StartRejectReason::kQuarantineExhausted: return "quarantineExhausted";
    case StartRejectReason::kProcessLockUnavailable: return "processLockUnavailable";
  }
  // Reached only by a value outside the enumeration; it gives the same reason a new Rejected
  // starts with.
  return "busy";
}

std::string_view to_string(StaleReason v) {
  switch (v) {
    case StaleReason::kRetired: return "retired";
    case StaleReason::kRestartRequired: return "restartRequired";
    case StaleReason::kNoMatch: return "noMatch";
  }
  // As above, for a value outside the enumeration; kNoMatch is also the default reason of Stale.
  return "noMatch";
}

std::string_view to_string(MicRefusalReason v) {
  return v == MicRefusalReason::kConstructionBusy ? "constructionBusy" : "recorderRestartRequired";
}

std::string_view to_string(ArtifactRetention v) {
  return v == ArtifactRetention::kInFlightTask ? "inFlightTask" : "metadataOnly";
}

// Searches the table that to_string indexes, so a written name leads back to its value:
// macosLegacyF1 is found at index 1 and becomes kMacosLegacyF1.
std::optional<CaptureCompatibility> capture_compatibility_from_name(std::string_view name) {
  for (size_t i = 0; i < kCompatibilities.size(); ++i) {
    if (kCompatibilities[i] == name) return static_cast<CaptureCompatibility>(i);
  }
  return std::nullopt;
}

std::optional<TerminalDisposition> terminal_disposition_from_name(std::string_view name) {
  for (size_t i = 0; i < kDispositions.size(); ++i) {
    if (kDispositions[i] == name) return static_cast<TerminalDisposition>(i);
  }
  return std::nullopt;
}

// The name unknown is a table entry and gives kUnknown, while a name that is not in the table
// gives nullopt, so a caller can tell the two apart.
std::optional<LossReason> loss_reason_from_name(std::string_view name) {
  for (size_t i = 0; i < kLossReasons.size(); ++i) {
    if (kLossReasons[i] == name) return static_cast<LossReason>(i);
  }
  return std::nullopt;
}

// Request r1 with epoch 7 gives terminal:r1:7, without an epoch local-fu:v1:r1. The test is for
// presence, not for zero, so epoch 0 gives terminal:r1:0. The same request and epoch give the same
// id each time.
std::string make_terminal_id(std::string_view capture_request_id, std::optional<uint64_t> epoch) {
  std::string id;
  if (epoch) {
    id.append("terminal:").append(capture_request_id).push_back(':');
    append_u64(id, *epoch);
  } else {
    id.append("local-fu:v1:").append(capture_request_id);
  }
  return id;
}

void write_json(JsonWriter& w, const EncoderOutcome& v) {
  w.begin_object();
  w.key("finalized").boolean(v.finalized);
  w.key("error").opt_string(v.error);
  w.end_object();
}

// The keys up to detail are written even when their value is absent, with null in its place; only
// retainedSignal can be missing from the object.
void write_json(JsonWriter& w, const TerminalRecord& v) {
  w.begin_object();
  w.key("schemaVersion").u64(v.schema_version);
  w.key("captureRequestId").string(v.capture_request_id);
  w.key("terminalId").string(v.terminal_id);
  w.key("epoch").opt_u64(v.epoch);
  w.key("platform").string(to_string(v.platform));
  w.key("disposition").string(to_string(v.disposition));
  w.key("compatibility").string(to_string(v.compatibility));
  w.key("firstPacketObserved").opt_bool(v.first_packet_observed);
  w.key("lossReason");
  // to_string needs an actual value, so an absent reason is written as null by hand; the key is
  // already out and must get a value.
  if (v.loss_reason) {
    w.string(to_string(*v.loss_reason));
  } else {
    w.null();
  }
  w.key("encoder");
  write_json(w, v.encoder);
  w.key("probe");
  write_json(w, v.probe);
  w.key("path").opt_string(v.path);
  w.key("durationSecs").f64(v.duration_secs);
  w.key("bytesWritten").u64(v.bytes_written);
  w.key("detail").opt_string(v.detail);
  // The key sits inside the test together with its value, because a key alone would break the
  // object.
  if (v.retained_signal) {
    w.key("retainedSignal");
    write_json(w, *v.retained_signal);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const CaptureIntegrity& v) {
  w.begin_object();
  w.key("breached").boolean(v.breached);
  w.key("producerAbandoned").boolean(v.producer_abandoned);
  w.key("droppedMessages").u64(v.dropped_messages);
  w.key("droppedSamples").u64(v.dropped_samples);
  w.key("firstDropSampleIx").opt_u64(v.first_drop_sample_ix);
  w.key("forwardedSamples").u64(v.forwarded_samples);
  w.end_object();
}

void write_json(JsonWriter& w, const KeptArtifact& v) {
  w.begin_object();
  w.key("path").string(v.path);
  w.end_object();
}

void write_json(JsonWriter& w, const DeletionCommit& v) {
  w.begin_object();
  w.key("kept").boolean(v.kept);
  w.end_object();
}

// Kept, Cancelled and FailedUnverified carry data and build their objects here; the other four
// alternatives consist of their kind alone.
void write_json(JsonWriter& w, const ArtifactDisposition& v) {
  using D = ArtifactDisposition;
  std::visit(Overloaded{
                 [&](const D::Kept& k) {
                   w.begin_object();
                   w.key("kind").string("kept");
                   w.key("artifact");
                   write_json(w, k.artifact);
                   // This record and the two signal summaries after it are optional but keep their
                   // keys, unlike retainedSignal in a TerminalRecord.
                   w.key("integrity");
                   write_json(w, k.integrity);
                   w.key("ingestSignal");
                   write_json(w, k.ingest_signal);
                   w.key("retainedSignal");
                   write_json(w, k.retained_signal);
                   w.end_object();
                 },
                 [&](const D::Cancelled& c) {
                   w.begin_object();
                   w.key("kind").string("cancelled");
                   w.key("deletionVerified").boolean(c.deletion_verified);
                   w.end_object();
                 },
                 [&](const D::FailedUnverified& f) {
                   w.begin_object();
                   w.key("kind").string("failedUnverified");
                   w.key("detail").string(f.detail);
                   w.key("retention");
                   if (f.retention) {
                     w.string(to_string(*f.retention));
                   } else {
                     w.null();
                   }
                   w.end_object();
                 },
                 [&](const D::Provisional&) { write_unit(w, "provisional"); },
                 [&](const D::StoppedBeforeStart&) { write_unit(w, "stoppedBeforeStart"); },
                 [&](const D::Superseded&) { write_unit(w, "superseded"); },
                 [&](const D::Disposed&) { write_unit(w, "disposed"); },
             },
             v.value);
}

// The keys at this level are snake case, while the nested disposition uses camel case such as
// deletionVerified. Both spellings therefore occur in one object and should not be evened out on
// one side only.
void write_json(JsonWriter& w, const MicCaptureResolution& v) {
  w.begin_object();
  w.key("path").opt_string(v.path);
  w.key("duration_secs").f64(v.duration_secs);
  w.key("bytes_written").u64(v.bytes_written);
  w.key("error").opt_string(v.error);
  w.key("disposition");
  write_json(w, v.disposition);
  w.end_object();
}

void write_json(JsonWriter& w, const MicStartResult& v) {
  using R = MicStartResult;
  std::visit(Overloaded{
                 [&](const R::Recording& r) {
                   w.begin_object();
                   w.key("kind").string("recording");
                   w.key("sessionId").string(r.session_id);
                   w.key("epoch").u64(r.epoch);
                   w.end_object();
                 },
                 [&](const R::Refused& r) {
                   // The reason is nested under kind refused, so a front end tells the outcome
                   // from kind first and reads reason only then.
                   w.begin_object();
                   w.key("kind").string("refused");
                   w.key("reason").string(to_string(r.reason));
                   w.end_object();
                 },
                 [&](const R::Superseded&) { write_unit(w, "superseded"); },
                 [&](const R::StoppedBeforeStart&) { write_unit(w, "stoppedBeforeStart"); },
                 [&](const R::FailedUnverified& f) {
                   w.begin_object();
                   w.key("kind").string("failedUnverified");
                   w.key("detail").string(f.detail);
                   w.end_object();
                 },
             },
             v.value);
}

void write_json(JsonWriter& w, const MicCancelResult& v) {
  using R = MicCancelResult;
  std::visit(Overloaded{
                 [&](const R::DeletionPending&) { write_unit(w, "deletionPending"); },
                 [&](const R::AlreadyDeleted&) { write_unit(w, "alreadyDeleted"); },
                 [&](const R::TooLateToDelete& t) {
                   // The commit is an object of its own, which gives
                   // {"kind":"tooLateToDelete","committed":{"kept":true}} for a recording that was
                   // kept.
                   w.begin_object();
                   w.key("kind").string("tooLateToDelete");
                   w.key("committed");
                   write_json(w, t.committed);
                   w.end_object();
                 },
                 [&](const R::FailedToSchedule& f) {
                   w.begin_object();
                   w.key("kind").string("failedToSchedule");
                   w.key("detail").string(f.detail);
                   w.end_object();
                 },
             },
             v.value);
}

void write_json(JsonWriter& w, const MicPermissionStatus& v) {
  w.begin_object();
  w.key("microphone").boolean(v.microphone);
  w.end_object();
}

void write_json(JsonWriter& w, const MicDevice& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("is_default").boolean(v.is_default);
  w.end_object();
}

// Shared by start replies, stop results and truth messages. The request id appears beside result
// and again inside it; the two come from separate fields and are not compared here, so the builder
// has to give both the same value.
void write_json(JsonWriter& w, const CaptureTerminal& v) {
  w.begin_object();
  w.key("kind").string("terminal");
  w.key("captureRequestId").string(v.capture_request_id);
  w.key("result");
  write_json(w, v.result);
  w.end_object();
}

void write_json(JsonWriter& w, const StartCaptureResult& v) {
  using R = StartCaptureResult;
  // The first three handlers pass only their kind on. The Terminal handler reaches the
  // CaptureTerminal writer by exact match, which wins over the wrapper types that could also be
  // built from a CaptureTerminal.
  std::visit(Overloaded{
                 [&](const R::Waiting& l) { write_live(w, "waiting", l); },
                 [&](const R::Recording& l) { write_live(w, "recording", l); },
                 [&](const R::LegacyLive& l) { write_live(w, "legacyLive", l); },
                 [&](const R::Terminal& t) { write_json(w, t); },
                 [&](const R::Rejected& r) {
                   w.begin_object();
                   w.key("kind").string("rejected");
                   w.key("captureRequestId").string(r.capture_request_id);
                   w.key("reason").string(to_string(r.reason));
                   w.key("restartRequired").boolean(r.restart_required);
                   w.end_object();
                 },
             },
             v.value);
}

// Only the stale outcome can have a null epoch at this level; for a terminal outcome the epoch is
// found inside result.
void write_json(JsonWriter& w, const StopCaptureResult& v) {
  using R = StopCaptureResult;
  std::visit(Overloaded{
                 [&](const R::Terminal& t) { write_json(w, t); },
                 [&](const R::Stale& s) {
                   w.begin_object();
                   w.key("kind").string("stale");
                   w.key("captureRequestId").string(s.capture_request_id);
                   w.key("epoch").opt_u64(s.epoch);
                   w.key("reason").string(to_string(s.reason));
                   w.end_object();
                 },
             },
             v.value);
}

// A lost message spells its reason with the same table as lossReason in a TerminalRecord, so the
// two can be compared as text although their keys differ.
void write_json(JsonWriter& w, const CaptureTruthMessage& v) {
  using M = CaptureTruthMessage;
  std::visit(Overloaded{
                 [&](const M::FirstPacket& f) {
                   w.begin_object();
                   w.key("kind").string("firstPacket");
                   w.key("captureRequestId").string(f.capture_request_id);
                   w.key("epoch").u64(f.epoch);
                   w.key("platform").string(to_string(f.platform));
                   w.key("silent").boolean(f.silent);
                   w.end_object();
                 },
                 [&](const M::Lost& l) {
                   w.begin_object();
                   w.key("kind").string("lost");
                   w.key("captureRequestId").string(l.capture_request_id);
                   w.key("epoch").u64(l.epoch);
                   w.key("platform").string(to_string(l.platform));
                   w.key("reason").string(to_string(l.reason));
                   w.end_object();
                 },
                 [&](const M::Terminal& t) { write_json(w, t); },
             },
             v.value);
}

// Both outcomes repeat the request, session and epoch, so a reply can be matched to its request;
// ambiguous adds a detail text.
void write_json(JsonWriter& w, const SuccessorCleanupResult& v) {
  using R = SuccessorCleanupResult;
  std::visit(Overloaded{
                 [&](const R::Retired& r) {
                   w.begin_object();
                   w.key("kind").string("retired");
                   w.key("captureRequestId").string(r.capture_request_id);
                   w.key("sessionId").string(r.session_id);
                   w.key("epoch").u64(r.epoch);
                   w.end_object();
                 },
                 [&](const R::Ambiguous& a) {
                   w.begin_object();
                   w.key("kind").string("ambiguous");
                   w.key("captureRequestId").string(a.capture_request_id);
                   w.key("sessionId").string(a.session_id);
                   w.key("epoch").u64(a.epoch);
                   w.key("detail").string(a.detail);
                   w.end_object();
                 },
             },
             v.value);
}

// Like the microphone status and device, this is a plain record without a kind key, since it has
// no alternatives.
void write_json(JsonWriter& w, const CapturePermissionStatus& v) {
  w.begin_object();
  w.key("screen_recording").boolean(v.screen_recording);
  w.key("was_previously_granted").boolean(v.was_previously_granted);
  w.end_object();
}

}  // namespace vr::messages
