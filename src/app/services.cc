#include "app/services.h"

#include <thread>

#include "audio/capture_cleanup.h"
#include "audio/capture_commands.h"
#include "audio/commands.h"
#include "audio/diagnostic_command.h"
#include "auth/commands.h"
#include "auth/token_seal.h"
#include "lib/mic_commands.h"
#include "mic/lifecycle.h"
#include "mic/resolution.h"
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
      d, runtime,
      lib::DispatcherBodyDeps{audio::default_audio_host(),
                              [c = s->capture_controller](std::optional<std::string> id) { c->select_device(id); }});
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

namespace {

constexpr auto kSettlePoll = std::chrono::milliseconds(10);

// The system-audio capture in the registry, if any. With `refuse_later` (the close), no
// capture is admitted from then on: one admitted before is seen here, under the same
// lock.
std::optional<std::pair<std::string, uint64_t>> registered_capture(const audio::AudioState& state,
                                                                   bool refuse_later = false) {
  auto g = state.registry->lock();
  if (g.poisoned()) return std::nullopt;
  if (refuse_later) g->refusing_starts = true;
  if (g->state == audio::RegistryState::kEmpty || !g->entry) return std::nullopt;
  return std::make_pair(g->entry->capture_request_id, g->entry->epoch);
}

void stop_system_audio(const audio::AudioState& state) {
  const auto capture = registered_capture(state, true);
  if (!capture) return;
  const auto& [id, epoch] = *capture;
  // A live capture is stopped here; one already stopping (the page's own stop) is
  // waited for, up to the same deadlines as its stop.
  const MonoInstant limit = state.clock().now() + state.timings().stop_wait + state.timings().shutdown_grace;
  (void)audio::stop_capture(state, messages::StopCaptureArgs{id, epoch});
  while (state.clock().now() < limit) {
    {
      auto g = state.registry->lock();
      if (g.poisoned() || !g->holds(id, epoch)) return;
    }
    std::this_thread::sleep_for(kSettlePoll);
  }
}

void stop_microphone(mic::CaptureController& controller, const MonotonicClock& clock) {
  // The program is ending: no recording starts any more, and one already being
  // built is seen below.
  controller.refuse_new_starts();
  std::vector<std::shared_ptr<mic::ResolutionSlot>> unsettled = controller.stop_all_recordings();
  const bool building = controller.has_start_in_flight();
  if (unsettled.empty() && !building) return;
  // Every phase of a drain runs under the watchdog's deadlines; the finalization
  // after it under the finalizer's; a start still being built has one phase more.
  const mic::LifecyclePolicy& policy = controller.lifecycle().watchdog().policy();
  const MonoInstant limit =
      clock.now() + std::chrono::milliseconds(policy.phase_deadline_ms + policy.finalizer_deadline_ms +
                                              policy.watchdog_stale_limit_ms +
                                              (building ? policy.phase_deadline_ms : 0));
  for (;;) {
    for (const auto& slot : unsettled) {
      while (!mic::is_recording_resolution_settled(*slot) && clock.now() < limit) {
        std::this_thread::sleep_for(kSettlePoll);
      }
    }
    // A start that was being built goes live after the first stop: it is stopped too.
    if (!controller.has_unsettled_recording() || clock.now() >= limit) return;
    std::this_thread::sleep_for(kSettlePoll);
    unsettled = controller.stop_all_recordings();
  }
}

}  // namespace

bool has_unfinished_captures(Services& s) {
  if (s.capture_controller && s.capture_controller->has_unsettled_recording()) return true;
  return s.audio_state && registered_capture(*s.audio_state).has_value();
}

void stop_unfinished_captures(Services& s) {
  std::optional<Result<std::thread>> system_audio;
  if (s.audio_state) {
    system_audio = s.audio_state->spawner().spawn("close-stop-system-audio",
                                                  [state = *s.audio_state] { stop_system_audio(state); });
    // Without a thread of its own it is stopped on this one.
    if (!system_audio->ok()) stop_system_audio(*s.audio_state);
  }
  if (s.capture_controller) {
    stop_microphone(*s.capture_controller,
                    s.audio_state ? s.audio_state->clock() : system_monotonic_clock());
  }
  if (system_audio && system_audio->ok()) (*system_audio)->join();
}

}  // namespace vr::app
