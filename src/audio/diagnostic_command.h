#pragma once
// The front end's system-audio reports: one diagnostic line per event, written by the
// inline command log_system_audio_diagnostic.
#include <string>

#include "lib/dispatcher.h"
#include "messages/diagnostic_event.h"

namespace vr::audio {

// The line body for one front-end event (captureRequestId sanitized, under the key
// capture_request_id).
std::string frontend_event_body(const messages::FrontendSystemAudioDiagnosticEvent& event);

// Writes the event's line.
void log_frontend_event(const messages::FrontendSystemAudioDiagnosticEvent& event);

// Installs log_system_audio_diagnostic: writes the line and answers null.
void register_diagnostic_command(lib::Dispatcher& dispatcher);

}  // namespace vr::audio
