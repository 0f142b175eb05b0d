/*
 * Models one diagnostic report as a variant of seven small structs, with enumerations for their
 * closed sets of values. JsonRead builds an event from a parsed value, while to_string and
 * tag_value turn its parts back into the names used in the JSON. Declaration order is part of the
 * contract: enumerators and alternatives are used as indexes into name tables, so adding or moving
 * one means changing its table too.
 */
#pragma once
// The front end's system-audio diagnostic reports (argument `event` of
// log_system_audio_diagnostic). Only read, never written: an object that carries its
// tag under "event" beside the fields, or an array of the tag and the fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "messages/json.h"

namespace vr::messages {

// kNone is 0 and kUnreadable 4, matching the five names in the source file's table. Explicit
// values with gaps would break the lookup both ways.
enum class CleanupRecordStatus { kNone, kValidEpoch, kValidNullEpoch, kMalformed, kUnreadable };
enum class SuccessorReconcileOutcome { kRetired, kAmbiguous, kInvalid, kInvokeError };
enum class CleanupClearOutcome { kCleared, kFailed };
enum class StartBlockedReason { kRestartRequired };
enum class StartInvokeOutcome { kWaiting, kRecording, kTerminal, kRejected, kInvalid };

// The views point at constant tables, so they stay valid for the whole run.
std::string_view to_string(CleanupRecordStatus v);
std::string_view to_string(SuccessorReconcileOutcome v);
std::string_view to_string(CleanupClearOutcome v);
std::string_view to_string(StartBlockedReason v);
std::string_view to_string(StartInvokeOutcome v);

namespace diagnostic_event {
struct CleanupRecordLoaded {
  CleanupRecordStatus status = CleanupRecordStatus::kNone;
  bool operator==(const CleanupRecordLoaded&) const = default;
};
struct SuccessorReconcileRequested {
  uint64_t sequence = 0;
  std::string capture_request_id;
  // The one field an object may omit; every other field is required there.
  std::optional<uint64_t> epoch;
  bool operator==(const SuccessorReconcileRequested&) const = default;
};
struct SuccessorReconcileResult {
  uint64_t sequence = 0;
  std::string capture_request_id;
  SuccessorReconcileOutcome outcome = SuccessorReconcileOutcome::kInvalid;
  bool operator==(const SuccessorReconcileResult&) const = default;
};
struct CleanupRecordClearResult {
  std::string capture_request_id;
  CleanupClearOutcome outcome = CleanupClearOutcome::kFailed;
  bool operator==(const CleanupRecordClearResult&) const = default;
};
struct StartBlockedFrontend {
  std::string capture_request_id;
  StartBlockedReason reason = StartBlockedReason::kRestartRequired;
  bool operator==(const StartBlockedFrontend&) const = default;
};
struct StartInvokeDecode {
  std::string capture_request_id;
  StartInvokeOutcome outcome = StartInvokeOutcome::kInvalid;
  bool operator==(const StartInvokeDecode&) const = default;
};
struct StartInvokeError {
  std::string capture_request_id;
  bool operator==(const StartInvokeError&) const = default;
};
}  // namespace diagnostic_event

// Owns one alternative at a time. Anything the variant can be built from converts to an event
// implicitly, so code can pass a StartInvokeError where an event is expected.
struct FrontendSystemAudioDiagnosticEvent {
  using CleanupRecordLoaded = diagnostic_event::CleanupRecordLoaded;
  using SuccessorReconcileRequested = diagnostic_event::SuccessorReconcileRequested;
  using SuccessorReconcileResult = diagnostic_event::SuccessorReconcileResult;
  using CleanupRecordClearResult = diagnostic_event::CleanupRecordClearResult;
  using StartBlockedFrontend = diagnostic_event::StartBlockedFrontend;
  using StartInvokeDecode = diagnostic_event::StartInvokeDecode;
  using StartInvokeError = diagnostic_event::StartInvokeError;
  // In index order.
  using Value = std::variant<CleanupRecordLoaded, SuccessorReconcileRequested,
                             SuccessorReconcileResult, CleanupRecordClearResult,
                             StartBlockedFrontend, StartInvokeDecode, StartInvokeError>;

  // Starts as CleanupRecordLoaded with kNone, the first alternative, until the reader emplaces
  // another; a default event is therefore not an empty one.
  Value value;
  FrontendSystemAudioDiagnosticEvent() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  FrontendSystemAudioDiagnosticEvent(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const FrontendSystemAudioDiagnosticEvent&) const = default;
};

// The tag value ("cleanup_record_loaded", ...) of the event's variant.
std::string_view tag_value(const FrontendSystemAudioDiagnosticEvent& event);

template <>
struct JsonRead<FrontendSystemAudioDiagnosticEvent> {
  // Gives either a fully read event or an error text, never a partly filled event.
  static Result<FrontendSystemAudioDiagnosticEvent> read(const Json& v);
};

}  // namespace vr::messages
