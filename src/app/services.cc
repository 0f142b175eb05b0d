#include "app/services.h"

#include "audio/capture_commands.h"
#include "audio/commands.h"
#include "audio/diagnostic_command.h"
#include "auth/commands.h"
#include "auth/token_seal.h"
#include "lib/mic_commands.h"
#include "mic/lifecycle.h"
#include "platform/audio_device.h"
#include "session_limit/commands.h"
#include "upload/commands.h"
#include "window_overlay/overlay.h"

namespace vr::app {

std::shared_ptr<Services> install_services(lib::Dispatcher& d, rt::Runtime& runtime, ipc::EventEmitter& events,
                                           ServiceOptions options) {
  auto s = std::make_shared<Services>();
  // The managed state, in start-up's order.
  s->auth_state = std::make_shared<auth::AuthState>();
  // The system-audio state opens and tries the process-lifetime lock at once.
  // Where each session's tracks begin, shared by both capture sides.
  auto origins = std::make_shared<SessionOrigins>();
  audio::AudioStateOptions audio_options;
  audio_options.session_origins = origins;
  s->audio_state.emplace(audio::create_audio_state(std::move(audio_options)));
  s->session_limit = std::make_shared<session_limit::SessionLimitSupervisor>(options.session_limit);
  // The first request of the process-wide recording lifecycle creates it (and its
  // watchdog thread); the controller shares it.
  s->capture_controller = std::make_shared<mic::CaptureController>(mic::process_recording_lifecycle(), origins);
  auto sealer = std::make_shared<auth::TokenSealer>(std::make_shared<auth::SecretServiceKeyStore>());
  s->credentials = std::make_shared<auth::CredentialStore>(sealer);
  s->url_opener = std::make_shared<LaunchingUrlOpener>(options.url_launcher);
  s->ribbon_trace = std::make_shared<window_overlay::RibbonTrace>();

  // The command bodies.
  audio::register_system_audio_commands(d, *s->audio_state);
  audio::register_capture_commands(d, runtime, *s->audio_state);
  lib::register_dispatcher_bodies(
      d, lib::DispatcherBodyDeps{audio::default_audio_host(),
                                 [c = s->capture_controller](std::optional<std::string> id) { c->select_device(id); },
                                 s->url_opener});
  lib::register_mic_commands(d, runtime, lib::MicCommandDeps{s->capture_controller, audio::default_audio_host(), {}});
  audio::register_diagnostic_command(d);
  session_limit::register_session_limit_commands(d, s->session_limit, events);
  window_overlay::register_overlay_commands(d);
  window_overlay::register_ribbon_trace_command(d, s->ribbon_trace);

  std::shared_ptr<ipc::EventEmitter> shared_events(&events, [](ipc::EventEmitter*) {});
  auth::SignInDeps sign_in;
  sign_in.state = s->auth_state;
  sign_in.credentials = s->credentials;
  // The user waits for the browser: a launcher that fails at once is reported now,
  // not by the callback's time-out minutes later.
  sign_in.open_browser = [launcher = options.url_launcher](const std::string& url) {
    return launch_url_checked(launcher, url, kBrowserLaunchGrace);
  };
  sign_in.events = shared_events;
  auth::register_account_commands(d, runtime, sign_in);
  upload::UploadDeps upload;
  upload.credentials = s->credentials;
  upload.events = shared_events;
  upload.mic_deletion = s->capture_controller;
  upload::register_upload_commands(d, runtime, upload);
  return s;
}

}  // namespace vr::app
