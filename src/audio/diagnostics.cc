/*
 * Builds the key=value bodies of the audio diagnostic lines and writes them to standard error. A
 * body grows through DiagnosticLine: free text is sanitized on the way in, while fixed words and
 * numbers are appended directly. The finished body then gets its tag and newline and is written
 * under stdio's stream lock with SIGPIPE held back. The body builders are separate from the
 * functions that write, so a line's text can be had without output.
 */
#include "audio/diagnostics.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vr::audio {

namespace {

// Decodes the character at `pos`; advances `pos`. Negative for ill-formed bytes.
UChar32 next_char(std::string_view s, size_t& pos) {
  // `pos` must be inside the text. A UTF-8 character takes at most four bytes, so a four-byte
  // window is enough and keeps the index within int32_t for large inputs. U8_NEXT moves past at
  // least one byte even when the input is ill-formed, so the callers' loops always progress.
  int32_t i = 0;
  const int32_t window = static_cast<int32_t>(std::min<size_t>(4, s.size() - pos));
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + pos), i, window, c);
  pos += static_cast<size_t>(i);
  return c;
}

// A negative value also satisfies the first comparison, so ill-formed input counts as a control
// character here.
bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    // Of the space separators only the plain space passes; a no-break space (U+00A0), for example,
    // is written as an escape.
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

}  // namespace

std::string sanitize_diagnostic_value(std::string_view text) {
  // One separator hides the whole value, not just the part that looks like a path: "open /tmp/a
  // failed" becomes "redacted".
  if (text.find_first_of("/\\") != std::string_view::npos) return "redacted";
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const UChar32 c = next_char(text, pos);
    if (c < 0 || is_control(c)) continue;
    const size_t n = pos - start;
    // The limit counts bytes and cuts between characters. With 95 bytes kept, a two-byte character
    // would make 97, so the loop stops. It does not look for a shorter character further on, which
    // keeps the result a prefix of the cleaned text.
    if (out.size() + n > kDiagnosticValueMaxBytes) break;
    out.append(text.substr(start, n));
  }
  if (out.empty()) return "none";
  return out;
}

std::string format_diagnostic_line(std::string_view body) {
  std::string line;
  // The two extra bytes are the space after the tag and the newline.
  line.reserve(kDiagnosticTag.size() + body.size() + 2);
  line.append(kDiagnosticTag);
  line.push_back(' ');
  line.append(body);
  line.push_back('\n');
  return line;
}

void write_diagnostic_line(std::string_view body) {
  const std::string line = format_diagnostic_line(body);
  // stdio's stream lock is the process-wide standard-error lock: other writers on
  // stderr cannot cut into the line.
  flockfile(stderr);
  // The write below bypasses stdio's buffer, so text already buffered must go out first or it
  // would appear after this line.
  std::fflush(stderr);
  // A standard error that is a pipe nobody reads any more must not end the process:
  // hold SIGPIPE back for this thread and swallow the one the write raised.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to swallow. It is left pending for its
  // normal handling once the mask is restored.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line. The pointer and the count then move on and the loop
    // sends the rest, still under the stream lock.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE && !already_pending) {
      const timespec zero{0, 0};
      // The zero timeout makes this take the pending signal without waiting. The loop repeats it
      // only when another signal interrupted the call.
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    if (n <= 0) break;  // no stream or a failed write: the rest is dropped
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The old mask comes back only after our own SIGPIPE was taken; restoring it earlier would
  // deliver that signal.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  funlockfile(stderr);
}

// The event name is not sanitized, so callers must pass a fixed name without spaces or line
// breaks.
DiagnosticLine::DiagnosticLine(std::string_view event) {
  body_.append("event=");
  body_.append(event);
}

void DiagnosticLine::key(std::string_view k) {
  body_.push_back(' ');
  body_.append(k);
  body_.push_back('=');
}

// An absent value and one that sanitizing leaves empty both read "none", so the line does not tell
// them apart.
DiagnosticLine& DiagnosticLine::text(std::string_view k, std::optional<std::string_view> value) {
  key(k);
  body_.append(value ? sanitize_diagnostic_value(*value) : std::string("none"));
  return *this;
}

DiagnosticLine& DiagnosticLine::word(std::string_view k, std::string_view value) {
  key(k);
  body_.append(value);
  return *this;
}

DiagnosticLine& DiagnosticLine::num(std::string_view k, uint64_t value) {
  key(k);
  body_.append(std::to_string(value));
  return *this;
}

// Absence is written as the word "none", which keeps it distinct from a real 0.
DiagnosticLine& DiagnosticLine::num(std::string_view k, std::optional<uint64_t> value) {
  if (!value) return word(k, "none");
  return num(k, *value);
}

DiagnosticLine& DiagnosticLine::signed_num(std::string_view k, int64_t value) {
  key(k);
  body_.append(std::to_string(value));
  return *this;
}

DiagnosticLine& DiagnosticLine::signed_num(std::string_view k, std::optional<int64_t> value) {
  if (!value) return word(k, "none");
  return signed_num(k, *value);
}

DiagnosticLine& DiagnosticLine::flag(std::string_view k, bool value) { return word(k, value ? "true" : "false"); }

// Sanitizing comes first, so the 96-byte limit applies to the text before escaping and the result
// can be longer. For example, the detail say "hi" becomes Some("say \"hi\"").
std::string exit_detail_value(std::optional<std::string_view> detail) {
  if (!detail) return "None";
  const std::string clean = sanitize_diagnostic_value(*detail);
  std::string out = "Some(\"";
  for (size_t pos = 0; pos < clean.size();) {
    const size_t start = pos;
    // Sanitizing has dropped ill-formed bytes and cut between characters, so each step here
    // decodes a whole character.
    const UChar32 c = next_char(clean, pos);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (!is_printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out.append(buf);
    } else {
      out.append(clean, start, pos - start);
    }
  }
  out.append("\")");
  return out;
}

std::string_view lock_outcome_name(LockOutcome outcome) {
  switch (outcome) {
    case LockOutcome::kHeld: return "held";
    case LockOutcome::kContended: return "contended";
    case LockOutcome::kOpenError: return "open_error";
    case LockOutcome::kAcquireError: return "acquire_error";
    case LockOutcome::kStateUnavailable: return "state_unavailable";
  }
  // Reached only for a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "state_unavailable";
}

// `context` and the error kind are written unchanged, so they must come from a fixed vocabulary;
// just the request id is sanitized. Both error keys are present even without an error, so the line
// keeps the same keys for each outcome.
std::string lock_attempt_body(std::string_view context, std::optional<std::string_view> capture_request_id,
                              LockOutcome outcome, const std::optional<LockAttemptError>& error) {
  DiagnosticLine line("process_lifetime_lock");
  line.word("context", context).text("capture_request_id", capture_request_id).word("lock_outcome",
                                                                                      lock_outcome_name(outcome));
  if (error && error->io_error_kind) {
    line.word("io_error_kind", *error->io_error_kind);
  } else {
    line.word("io_error_kind", "none");
  }
  std::optional<int64_t> code;
  // The code is widened from 32 to 64 bits with its sign kept, so negative codes print as they
  // are.
  if (error && error->os_error_code) code = *error->os_error_code;
  line.signed_num("os_error_code", code);
  return line.body();
}

void log_lock_attempt(std::string_view context, std::optional<std::string_view> capture_request_id,
                      LockOutcome outcome, const std::optional<LockAttemptError>& error) {
  write_diagnostic_line(lock_attempt_body(context, capture_request_id, outcome, error));
}

// These spellings are part of the log format. Renaming an enumerator does not change them, and a
// new one needs a case here and in loss_reason_display.
std::string_view loss_reason_snake(messages::LossReason reason) {
  using L = messages::LossReason;
  switch (reason) {
    case L::kInitFailed: return "init_failed";
    case L::kFirstPacketTimeout: return "first_packet_timeout";
    case L::kStopBeforeStart: return "stop_before_start";
    case L::kDataDiscontinuity: return "data_discontinuity";
    case L::kWorkerExited: return "worker_exited";
    case L::kWorkerPanic: return "worker_panic";
    case L::kEndpointChanged: return "endpoint_changed";
    case L::kEncoderConsumerClosed: return "encoder_consumer_closed";
    case L::kShutdownTimeout: return "shutdown_timeout";
    case L::kEncoderFinalizeFailed: return "encoder_finalize_failed";
    case L::kProbeFailed: return "probe_failed";
    case L::kUnknown: return "unknown";
  }
  return "unknown";
}

std::string_view loss_reason_display(messages::LossReason reason) {
  using L = messages::LossReason;
  switch (reason) {
    case L::kInitFailed: return "InitFailed";
    case L::kFirstPacketTimeout: return "FirstPacketTimeout";
    case L::kStopBeforeStart: return "StopBeforeStart";
    case L::kDataDiscontinuity: return "DataDiscontinuity";
    case L::kWorkerExited: return "WorkerExited";
    case L::kWorkerPanic: return "WorkerPanic";
    case L::kEndpointChanged: return "EndpointChanged";
    case L::kEncoderConsumerClosed: return "EncoderConsumerClosed";
    case L::kShutdownTimeout: return "ShutdownTimeout";
    case L::kEncoderFinalizeFailed: return "EncoderFinalizeFailed";
    case L::kProbeFailed: return "ProbeFailed";
    case L::kUnknown: return "Unknown";
  }
  return "Unknown";
}

std::string exit_reason_value(std::optional<messages::LossReason> reason) {
  if (!reason) return "None";
  return "Some(" + std::string(loss_reason_display(*reason)) + ")";
}

namespace {
std::string_view reject_reason_name(messages::StartRejectReason r) {
  using R = messages::StartRejectReason;
  switch (r) {
    case R::kBusy: return "busy";
    case R::kInvalidState: return "invalid_state";
    case R::kQuarantineExhausted: return "quarantine_exhausted";
    case R::kProcessLockUnavailable: return "process_lock_unavailable";
  }
  return "busy";
}
}  // namespace

// `stage` and `detail_code` go in unsanitized, so they must be fixed words, not text from outside.
std::string start_refusal_body(std::string_view capture_request_id, std::string_view stage,
                               std::optional<messages::LossReason> cause, const messages::StartCaptureResult& reply,
                               std::string_view detail_code) {
  // These defaults describe a reply that is neither rejected nor terminal; the branches below
  // overwrite just what their kind of reply carries.
  std::string_view result_kind = "invalid";
  std::string_view reject_reason = "none";
  bool restart_required = false;
  if (const auto* rejected = std::get_if<messages::StartCaptureResult::Rejected>(&reply.value)) {
    result_kind = "rejected";
    reject_reason = reject_reason_name(rejected->reason);
    restart_required = rejected->restart_required;
  } else if (std::holds_alternative<messages::StartCaptureResult::Terminal>(reply.value)) {
    result_kind = "terminal";
  }
  DiagnosticLine line("refused");
  line.text("capture_request_id", capture_request_id)
      .word("stage", stage)
      .word("cause_reason", cause ? loss_reason_snake(*cause) : std::string_view("none"))
      .word("result_kind", result_kind)
      .word("reject_reason", reject_reason)
      .flag("restart_required", restart_required)
      .word("detail_code", detail_code);
  return line.body();
}

// The reply is taken by value and returned, so a caller can log and return a refusal in one
// statement.
messages::StartCaptureResult log_start_refusal(std::string_view capture_request_id, std::string_view stage,
                                               std::optional<messages::LossReason> cause,
                                               messages::StartCaptureResult reply, std::string_view detail_code) {
  write_diagnostic_line(start_refusal_body(capture_request_id, stage, cause, reply, detail_code));
  return reply;
}

}  // namespace vr::audio
