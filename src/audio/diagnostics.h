#pragma once
// System-audio diagnostic lines: one structured line per event on standard error,
//   VL_SYSTEM_AUDIO_CAPTURE event=<name> key=value key=value...\n
// Free text (capture request ids, error details) always goes through
// sanitize_diagnostic_value(); fixed vocabulary is written as is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/capture.h"

namespace vr::audio {

inline constexpr std::string_view kDiagnosticTag = "VL_SYSTEM_AUDIO_CAPTURE";
inline constexpr size_t kDiagnosticValueMaxBytes = 96;

// "redacted" when the text holds '/' or '\'; otherwise the text without control
// characters (U+0000-U+001F, U+007F-U+009F), cut before the first character that
// would take it past 96 bytes; "none" when nothing is left. Bytes that are not
// well-formed UTF-8 are dropped like control characters.
std::string sanitize_diagnostic_value(std::string_view text);

// "VL_SYSTEM_AUDIO_CAPTURE " + body + "\n".
std::string format_diagnostic_line(std::string_view body);

// Writes the formatted line to standard error in one write, under the process-wide
// standard-error lock. A failed write drops the line.
void write_diagnostic_line(std::string_view body);

// Builds a line body key by key, in the order the keys are added.
class DiagnosticLine {
 public:
  explicit DiagnosticLine(std::string_view event);
  // Free text: sanitized; "none" when absent.
  DiagnosticLine& text(std::string_view key, std::optional<std::string_view> value);
  // Fixed vocabulary, written unchanged.
  DiagnosticLine& word(std::string_view key, std::string_view value);
  DiagnosticLine& num(std::string_view key, uint64_t value);
  DiagnosticLine& num(std::string_view key, std::optional<uint64_t> value);
  DiagnosticLine& signed_num(std::string_view key, int64_t value);
  DiagnosticLine& signed_num(std::string_view key, std::optional<int64_t> value);
  DiagnosticLine& flag(std::string_view key, bool value);

  const std::string& body() const { return body_; }
  void write() const { write_diagnostic_line(body_); }

 private:
  void key(std::string_view k);
  std::string body_;
};

// The exit line's `detail`: None, or Some("...") holding the sanitized text with '"'
// and '\' escaped by a backslash and characters that are not printable written as
// \u{hex}.
std::string exit_detail_value(std::optional<std::string_view> detail);

enum class LockOutcome { kHeld, kContended, kOpenError, kAcquireError, kStateUnavailable };
std::string_view lock_outcome_name(LockOutcome outcome);

// A failed lock attempt: its error details (written into the lock line), its text
// for logs and results, and the outcome it stands for (open_error, acquire_error or
// state_unavailable).
struct LockAttemptError {
  std::optional<std::string> io_error_kind;  // "NotFound", "PermissionDenied", ...
  std::optional<int32_t> os_error_code;
  std::string message;
  LockOutcome outcome = LockOutcome::kOpenError;
};

// The body of the process_lifetime_lock line; log_lock_attempt writes it.
// `context` is "start_admission" or "successor_reconciliation".
std::string lock_attempt_body(std::string_view context, std::optional<std::string_view> capture_request_id,
                              LockOutcome outcome, const std::optional<LockAttemptError>& error);
void log_lock_attempt(std::string_view context, std::optional<std::string_view> capture_request_id,
                      LockOutcome outcome, const std::optional<LockAttemptError>& error);

// Loss reason names: "init_failed"... (refused line) and "InitFailed"... (exit line).
std::string_view loss_reason_snake(messages::LossReason reason);
std::string_view loss_reason_display(messages::LossReason reason);
// The exit line's `reason`: None, or Some(WorkerPanic).
std::string exit_reason_value(std::optional<messages::LossReason> reason);

// The body of the refused line for `reply`: result_kind "terminal", "rejected" or
// "invalid" (any live reply); reject_reason and restart_required from a rejected
// reply, else "none" and false.
std::string start_refusal_body(std::string_view capture_request_id, std::string_view stage,
                               std::optional<messages::LossReason> cause, const messages::StartCaptureResult& reply,
                               std::string_view detail_code);
// Writes the refused line and hands the reply back unchanged.
messages::StartCaptureResult log_start_refusal(std::string_view capture_request_id, std::string_view stage,
                                               std::optional<messages::LossReason> cause,
                                               messages::StartCaptureResult reply, std::string_view detail_code);

}  // namespace vr::audio
