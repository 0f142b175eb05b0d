/*
 * Turns an event reported by the front end into one diagnostic line on standard error. The command
 * handler decodes the event argument, the body builder picks the keys for the event's type, and
 * the shared writer adds the tag and newline. Free text passes through text(), which sanitizes it,
 * while names of enum values go through word() unchanged.
 */
#include "audio/diagnostic_command.h"

#include <type_traits>
#include <variant>

#include "audio/diagnostics.h"

namespace vr::audio {

std::string frontend_event_body(const messages::FrontendSystemAudioDiagnosticEvent& event) {
  namespace ev = messages::diagnostic_event;
  // The tag becomes the line's event name and is written as is.
  DiagnosticLine line(messages::tag_value(event));
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::CleanupRecordLoaded>) {
          line.word("status", messages::to_string(e.status));
        } else if constexpr (std::is_same_v<E, ev::SuccessorReconcileRequested>) {
          // Keys appear in call order, so reordering these calls changes the line's layout for
          // whoever reads it.
          line.num("sequence", e.sequence).text("capture_request_id", e.capture_request_id).num("epoch", e.epoch);
        } else if constexpr (std::is_same_v<E, ev::SuccessorReconcileResult>) {
          line.num("sequence", e.sequence)
              .text("capture_request_id", e.capture_request_id)
              .word("outcome", messages::to_string(e.outcome));
        } else if constexpr (std::is_same_v<E, ev::CleanupRecordClearResult>) {
          line.text("capture_request_id", e.capture_request_id).word("outcome", messages::to_string(e.outcome));
        } else if constexpr (std::is_same_v<E, ev::StartBlockedFrontend>) {
          line.text("capture_request_id", e.capture_request_id).word("reason", messages::to_string(e.reason));
        } else if constexpr (std::is_same_v<E, ev::StartInvokeDecode>) {
          line.text("capture_request_id", e.capture_request_id).word("outcome", messages::to_string(e.outcome));
        } else {
          // Keeps the branches exhaustive: an alternative added to the variant without a branch of
          // its own lands here and stops the build instead of being logged with the wrong keys.
          static_assert(std::is_same_v<E, ev::StartInvokeError>);
          line.text("capture_request_id", e.capture_request_id);
        }
      },
      event.value);
  return line.body();
}

void log_frontend_event(const messages::FrontendSystemAudioDiagnosticEvent& event) {
  write_diagnostic_line(frontend_event_body(event));
}

void register_diagnostic_command(lib::Dispatcher& dispatcher) {
  dispatcher.set_inline("log_system_audio_diagnostic", [](const lib::Invocation& inv) -> lib::Answer {
    // The line is written before the answer is returned. A failed write is not reported, so the
    // front end gets null then as well.
    log_frontend_event(inv.args.get<messages::FrontendSystemAudioDiagnosticEvent>("event"));
    return lib::null_answer();
  });
}

}  // namespace vr::audio
