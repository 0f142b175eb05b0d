/*
 * Defines capture outcomes as plain value types together with the functions that name and write
 * them. A result with several outcomes is a struct around a std::variant: its alternatives are
 * declared in a helper namespace, aliased into the struct and accepted directly by a constrained
 * constructor. A default-constructed result holds the first alternative of its list, so the order
 * of that list is part of the behaviour. Equality goes member by member, through to the nested
 * records. Code that produces an outcome builds one alternative, returns it as the wrapper, and
 * the wrapper's writer adds the matching kind.
 */
#pragma once
// Results of the microphone and system-audio commands and the messages of their
// channels (onLevel, onTruth). The native side only writes these; each type has one
// writer, used wherever the type appears, so a TerminalRecord looks the same as a
// stop_capture result, inside a start_capture reply and on onTruth.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages/json.h"
#include "messages/signal.h"

namespace vr::messages {

// ---------------------------------------------------------------------------------
// Enumerations, written as their names.

enum class CapturePlatform { kWindows, kMacos };
// The values of this enumeration and the next two are indexes into the name tables in capture.cc,
// so reorder or extend them only together with those tables.
enum class CaptureCompatibility { kNone, kMacosLegacyF1 };
enum class TerminalDisposition {
  kClean,
  kDegraded,
  kStoppedBeforeStart,
  kFailedUnverified,
  kLegacyUnverified,
};
// kUnknown has the value 11, which is why its table holds 12 names; a new reason changes that size
// too.
enum class LossReason {
  kInitFailed,
  kFirstPacketTimeout,
  kStopBeforeStart,
  kDataDiscontinuity,
  kWorkerExited,
  kWorkerPanic,
  kEndpointChanged,
  kEncoderConsumerClosed,
  kShutdownTimeout,
  kEncoderFinalizeFailed,
  kProbeFailed,
  kUnknown,
};
// The order of this enumeration and the three after it does not affect the written names, which
// to_string picks by enumerator and not by position.
enum class StartRejectReason { kBusy, kInvalidState, kQuarantineExhausted, kProcessLockUnavailable };
enum class StaleReason { kRetired, kRestartRequired, kNoMatch };
enum class MicRefusalReason { kConstructionBusy, kRecorderRestartRequired };
enum class ArtifactRetention { kInFlightTask, kMetadataOnly };

// The views returned by these functions point to string literals, so they stay valid for the whole
// run and need no copy.
std::string_view to_string(CapturePlatform v);
std::string_view to_string(CaptureCompatibility v);
std::string_view to_string(TerminalDisposition v);
std::string_view to_string(LossReason v);
std::string_view to_string(StartRejectReason v);
std::string_view to_string(StaleReason v);
std::string_view to_string(MicRefusalReason v);
std::string_view to_string(ArtifactRetention v);

// Exact name matches (letter case counts).
std::optional<CaptureCompatibility> capture_compatibility_from_name(std::string_view name);
// Together with its two neighbours the only way back from a name; the other enumerations here are
// only written.
std::optional<TerminalDisposition> terminal_disposition_from_name(std::string_view name);
std::optional<LossReason> loss_reason_from_name(std::string_view name);

// ---------------------------------------------------------------------------------
// System-audio terminal record.

struct EncoderOutcome {
  // Starts as false, so an outcome that nobody filled in does not read as a finished file.
  bool finalized = false;
  std::optional<std::string> error;
  bool operator==(const EncoderOutcome&) const = default;
};

// "terminal:{captureRequestId}:{epoch}", or "local-fu:v1:{captureRequestId}" for a
// record without an epoch.
std::string make_terminal_id(std::string_view capture_request_id, std::optional<uint64_t> epoch);

// The final outcome of one system-audio capture request.
struct TerminalRecord {
  static constexpr uint32_t kSchemaVersion = 1;

  // Set by default, so code that fills the record member by member need not think of the version.
  uint32_t schema_version = kSchemaVersion;
  std::string capture_request_id;
  // Starts empty and is not derived by the record. Whoever fills it should pass make_terminal_id
  // the same request id and epoch that the record holds, or the id will contradict its neighbours.
  std::string terminal_id;
  std::optional<uint64_t> epoch;
  CapturePlatform platform = CapturePlatform::kWindows;
  // Starts at the unverified failure, so a clean or degraded result has to be set explicitly.
  TerminalDisposition disposition = TerminalDisposition::kFailedUnverified;
  CaptureCompatibility compatibility = CaptureCompatibility::kNone;
  // Has three states: true, false, and none, which is written as null.
  std::optional<bool> first_packet_observed;
  std::optional<LossReason> loss_reason;
  EncoderOutcome encoder;
  ProbeResult probe;
  std::optional<std::string> path;
  // A NaN here also makes a record unequal to its own copy, since the defaulted comparison
  // compares doubles with ==.
  double duration_secs = 0.0;  // written as null when not finite
  uint64_t bytes_written = 0;
  std::optional<std::string> detail;
  std::optional<SignalSummary> retained_signal;  // the key is left out when absent
  bool operator==(const TerminalRecord&) const = default;
};

// ---------------------------------------------------------------------------------
// Microphone records.

struct CaptureIntegrity {
  // A stored flag, not computed from the counters below; whoever fills the record has to set it
  // when they call for it.
  bool breached = false;
  bool producer_abandoned = false;
  uint64_t dropped_messages = 0;
  uint64_t dropped_samples = 0;
  // None means no position was recorded, which stays distinct from a first drop at sample 0.
  std::optional<uint64_t> first_drop_sample_ix;
  uint64_t forwarded_samples = 0;
  bool operator==(const CaptureIntegrity&) const = default;
};

struct KeptArtifact {
  std::string path;
  bool operator==(const KeptArtifact&) const = default;
};

// Whether a recording that was too late to delete was kept.
struct DeletionCommit {
  bool kept = false;
  bool operator==(const DeletionCommit&) const = default;
};

namespace artifact_disposition {
// Only the artifact is a required part; integrity and the two signal summaries may each be absent
// independently of the others.
struct Kept {
  KeptArtifact artifact;
  std::optional<CaptureIntegrity> integrity;
  std::optional<SignalSummary> ingest_signal;
  std::optional<SignalSummary> retained_signal;  // written as null when absent
  bool operator==(const Kept&) const = default;
};
struct Cancelled {
  // False until set, so a cancelled recording is not reported as verifiably deleted by default.
  bool deletion_verified = false;
  bool operator==(const Cancelled&) const = default;
};
struct FailedUnverified {
  std::string detail;
  // Written as null when absent, otherwise as inFlightTask or metadataOnly.
  std::optional<ArtifactRetention> retention;
  bool operator==(const FailedUnverified&) const = default;
};
// An empty type: being the alternative held is all it says. It still has to be a type of its own,
// because the variant constructor and the writer's handlers choose by type. The same holds for the
// other empty alternatives in this header.
struct Provisional {
  bool operator==(const Provisional&) const = default;
};
struct StoppedBeforeStart {
  bool operator==(const StoppedBeforeStart&) const = default;
};
struct Superseded {
  bool operator==(const Superseded&) const = default;
};
struct Disposed {
  bool operator==(const Disposed&) const = default;
};
}  // namespace artifact_disposition

// What became of a microphone recording's file. Tagged by "kind".
struct ArtifactDisposition {
  using Kept = artifact_disposition::Kept;
  using Cancelled = artifact_disposition::Cancelled;
  using FailedUnverified = artifact_disposition::FailedUnverified;
  using Provisional = artifact_disposition::Provisional;
  using StoppedBeforeStart = artifact_disposition::StoppedBeforeStart;
  using Superseded = artifact_disposition::Superseded;
  using Disposed = artifact_disposition::Disposed;
  using Value = std::variant<Provisional, Kept, Cancelled, FailedUnverified, StoppedBeforeStart,
                             Superseded, Disposed>;

  // Starts as Provisional, the first type in the list. Moving another type to the front would
  // change what an unset disposition writes.
  Value value;
  ArtifactDisposition() = default;
  // Not explicit, so a function that returns the wrapper can simply return Kept or Cancelled. The
  // constraint takes the constructor out of overload resolution for arguments from which the
  // variant cannot be built. The wrappers below repeat this pattern.
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  ArtifactDisposition(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const ArtifactDisposition&) const = default;
};

// The outcome of one microphone capture (snake-case keys).
struct MicCaptureResolution {
  std::optional<std::string> path;
  double duration_secs = 0.0;  // written as null when not finite
  uint64_t bytes_written = 0;
  std::optional<std::string> error;
  // Reads as provisional until an outcome is assigned, even when path or error is already set.
  ArtifactDisposition disposition;
  bool operator==(const MicCaptureResolution&) const = default;
};

namespace mic_start_result {
struct Recording {
  std::string session_id;
  uint64_t epoch = 0;
  bool operator==(const Recording&) const = default;
};
struct Refused {
  MicRefusalReason reason = MicRefusalReason::kConstructionBusy;
  bool operator==(const Refused&) const = default;
};
struct Superseded {
  bool operator==(const Superseded&) const = default;
};
struct StoppedBeforeStart {
  bool operator==(const StoppedBeforeStart&) const = default;
};
// Shares its name and kind with the artifact disposition but is a separate type, and it has no
// retention member.
struct FailedUnverified {
  std::string detail;
  bool operator==(const FailedUnverified&) const = default;
};
}  // namespace mic_start_result

// The outcome of a microphone start. A default-constructed value holds Recording with an empty
// session id and epoch 0, so assign the real outcome before the value is written.
struct MicStartResult {
  using Recording = mic_start_result::Recording;
  using Refused = mic_start_result::Refused;
  using Superseded = mic_start_result::Superseded;
  using StoppedBeforeStart = mic_start_result::StoppedBeforeStart;
  using FailedUnverified = mic_start_result::FailedUnverified;
  using Value = std::variant<Recording, Refused, Superseded, StoppedBeforeStart, FailedUnverified>;

  Value value;
  MicStartResult() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  MicStartResult(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const MicStartResult&) const = default;
};

namespace mic_cancel_result {
struct DeletionPending {
  bool operator==(const DeletionPending&) const = default;
};
struct AlreadyDeleted {
  bool operator==(const AlreadyDeleted&) const = default;
};
// Carries the commit along, because the kind alone does not tell whether the file is still there.
struct TooLateToDelete {
  DeletionCommit committed;
  bool operator==(const TooLateToDelete&) const = default;
};
struct FailedToSchedule {
  std::string detail;
  bool operator==(const FailedToSchedule&) const = default;
};
}  // namespace mic_cancel_result

// The outcome of a cancel request; by default it holds DeletionPending. FailedToSchedule is the
// alternative with an error text.
struct MicCancelResult {
  using DeletionPending = mic_cancel_result::DeletionPending;
  using AlreadyDeleted = mic_cancel_result::AlreadyDeleted;
  using TooLateToDelete = mic_cancel_result::TooLateToDelete;
  using FailedToSchedule = mic_cancel_result::FailedToSchedule;
  using Value = std::variant<DeletionPending, AlreadyDeleted, TooLateToDelete, FailedToSchedule>;

  Value value;
  MicCancelResult() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  MicCancelResult(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const MicCancelResult&) const = default;
};

struct MicPermissionStatus {
  bool microphone = false;
  bool operator==(const MicPermissionStatus&) const = default;
};

// The default flag belongs to the single device; nothing in this type keeps two devices from both
// carrying it.
struct MicDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const MicDevice&) const = default;
};

// ---------------------------------------------------------------------------------
// System-audio replies and channel messages.

// The five keys shared by the live start replies.
struct LiveCapture {
  std::string capture_request_id;
  std::string session_id;
  uint64_t epoch = 0;
  CapturePlatform platform = CapturePlatform::kWindows;
  CaptureCompatibility compatibility = CaptureCompatibility::kNone;
  bool operator==(const LiveCapture&) const = default;
};

// A delivered terminal record: {"captureRequestId":..,"result":TerminalRecord}.
struct CaptureTerminal {
  std::string capture_request_id;
  TerminalRecord result;
  bool operator==(const CaptureTerminal&) const = default;
};

namespace start_capture_result {
// These three add no members to LiveCapture, and comparison uses the base's operator. They have to
// be distinct types: with LiveCapture listed three times, the variant could not choose an
// alternative from the argument's type, nor could the writer choose the kind.
struct Waiting : LiveCapture {};
struct Recording : LiveCapture {};
struct LegacyLive : LiveCapture {};
struct Rejected {
  std::string capture_request_id;
  StartRejectReason reason = StartRejectReason::kBusy;
  // Kept apart from reason and written next to it; neither is derived from the other, so the code
  // that rejects sets both.
  bool restart_required = false;
  bool operator==(const Rejected&) const = default;
};
}  // namespace start_capture_result

// The reply to a start request: live in one of three ways, already ended, or rejected. A
// default-constructed value holds Waiting with empty ids.
struct StartCaptureResult {
  using Waiting = start_capture_result::Waiting;
  using Recording = start_capture_result::Recording;
  using LegacyLive = start_capture_result::LegacyLive;
  using Rejected = start_capture_result::Rejected;
  using Terminal = CaptureTerminal;
  using Value = std::variant<Waiting, Recording, LegacyLive, Terminal, Rejected>;

  Value value;
  StartCaptureResult() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  StartCaptureResult(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const StartCaptureResult&) const = default;
};

namespace stop_capture_result {
struct Stale {
  std::string capture_request_id;
  // Optional here, unlike in the live replies, so a stop request that named no epoch can be
  // answered without inventing one.
  std::optional<uint64_t> epoch;
  StaleReason reason = StaleReason::kNoMatch;
  bool operator==(const Stale&) const = default;
};
}  // namespace stop_capture_result

// A default-constructed value holds Terminal, and its record starts as failedUnverified, so an
// unset result does not look like a clean stop.
struct StopCaptureResult {
  using Stale = stop_capture_result::Stale;
  using Terminal = CaptureTerminal;
  using Value = std::variant<Terminal, Stale>;

  Value value;
  StopCaptureResult() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  StopCaptureResult(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const StopCaptureResult&) const = default;
};

namespace capture_truth_message {
// The epoch is a plain number in this message and in Lost, so neither can be built for a capture
// without one; only a terminal record can leave it out.
struct FirstPacket {
  std::string capture_request_id;
  uint64_t epoch = 0;
  CapturePlatform platform = CapturePlatform::kWindows;
  bool silent = false;
  bool operator==(const FirstPacket&) const = default;
};
struct Lost {
  std::string capture_request_id;
  uint64_t epoch = 0;
  CapturePlatform platform = CapturePlatform::kWindows;
  // Starts as kUnknown, which is written as a name of its own; a loss message has no null reason,
  // unlike a terminal record.
  LossReason reason = LossReason::kUnknown;
  bool operator==(const Lost&) const = default;
};
}  // namespace capture_truth_message

// The onTruth message.
struct CaptureTruthMessage {
  using FirstPacket = capture_truth_message::FirstPacket;
  using Lost = capture_truth_message::Lost;
  using Terminal = CaptureTerminal;
  using Value = std::variant<FirstPacket, Lost, Terminal>;

  // Holds an empty FirstPacket until assigned, so build the message from its alternative instead
  // of filling a default one.
  Value value;
  CaptureTruthMessage() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  CaptureTruthMessage(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const CaptureTruthMessage&) const = default;
};

namespace successor_cleanup_result {
// Has the same three members as SuccessorCleanupArgs, so the answer can name exactly the capture
// that was asked about.
struct Retired {
  std::string capture_request_id;
  std::string session_id;
  uint64_t epoch = 0;
  bool operator==(const Retired&) const = default;
};
struct Ambiguous {
  std::string capture_request_id;
  std::string session_id;
  uint64_t epoch = 0;
  std::string detail;
  bool operator==(const Ambiguous&) const = default;
};
}  // namespace successor_cleanup_result

// The result of reconciling a successor's cleanup. The default alternative is Retired, so an
// ambiguous case has to be assigned explicitly with its detail.
struct SuccessorCleanupResult {
  using Retired = successor_cleanup_result::Retired;
  using Ambiguous = successor_cleanup_result::Ambiguous;
  using Value = std::variant<Retired, Ambiguous>;

  Value value;
  SuccessorCleanupResult() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  SuccessorCleanupResult(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const SuccessorCleanupResult&) const = default;
};

// The two flags are independent and both start as false; the type does not rule out any
// combination.
struct CapturePermissionStatus {
  bool screen_recording = false;
  bool was_previously_granted = false;
  bool operator==(const CapturePermissionStatus&) const = default;
};

// ---------------------------------------------------------------------------------
// Writers.

void write_json(JsonWriter& w, const EncoderOutcome& v);
// Like the other writers here, it puts out one complete JSON value, so it can be used at the top
// level or directly after a key.
void write_json(JsonWriter& w, const TerminalRecord& v);
void write_json(JsonWriter& w, const CaptureIntegrity& v);
void write_json(JsonWriter& w, const KeptArtifact& v);
void write_json(JsonWriter& w, const DeletionCommit& v);
void write_json(JsonWriter& w, const ArtifactDisposition& v);
void write_json(JsonWriter& w, const MicCaptureResolution& v);
void write_json(JsonWriter& w, const MicStartResult& v);
void write_json(JsonWriter& w, const MicCancelResult& v);
void write_json(JsonWriter& w, const MicPermissionStatus& v);
void write_json(JsonWriter& w, const MicDevice& v);
void write_json(JsonWriter& w, const CaptureTerminal& v);  // tagged "terminal"
void write_json(JsonWriter& w, const StartCaptureResult& v);
void write_json(JsonWriter& w, const StopCaptureResult& v);
void write_json(JsonWriter& w, const CaptureTruthMessage& v);
void write_json(JsonWriter& w, const SuccessorCleanupResult& v);
void write_json(JsonWriter& w, const CapturePermissionStatus& v);

}  // namespace vr::messages
