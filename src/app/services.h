#pragma once
// The managed state objects and every command body that this build has, built once
// and installed on a dispatcher. The window and the headless runner both start
// through here, so a command added here appears in both.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_state.h"
#include "auth/credentials.h"
#include "auth/sign_in.h"
#include "lib/dispatcher.h"
#include "lib/dispatcher_bodies.h"
#include "mic/controller.h"
#include "platform/ipc.h"
#include "platform/runtime/runtime.h"
#include "platform/url_launch.h"
#include "session_limit/supervisor.h"
#include "window_overlay/ribbon_trace.h"

namespace vr::app {

// How long sign-in waits for the URL launcher's exit status before it counts the
// browser as opened.
inline constexpr std::chrono::milliseconds kBrowserLaunchGrace{1500};

struct ServiceOptions {
  session_limit::SupervisorOptions session_limit;
  // The program that opens addresses in the desktop's browser (sign-in, links).
  std::string url_launcher = kDefaultUrlLauncher;
};

// Opens an address with launch_url: starts the launcher and returns at once.
class LaunchingUrlOpener final : public lib::UrlOpener {
 public:
  explicit LaunchingUrlOpener(std::string program) : program_(std::move(program)) {}
  Status open(const std::string& uri) override { return launch_url(program_, uri); }

 private:
  std::string program_;
};

// One object per managed type, alive for the life of the process, in the order
// start-up creates them.
struct Services {
  std::shared_ptr<auth::AuthState> auth_state;
  std::optional<audio::AudioState> audio_state;
  std::shared_ptr<session_limit::SessionLimitSupervisor> session_limit;
  std::shared_ptr<mic::CaptureController> capture_controller;
  std::shared_ptr<auth::CredentialStore> credentials;
  std::shared_ptr<lib::UrlOpener> url_opener;  // launches and returns
  std::shared_ptr<window_overlay::RibbonTrace> ribbon_trace;
};

// Builds the managed state and installs every command body on `dispatcher`. Events
// go out through `events`, which must outlive the dispatcher's tasks.
std::shared_ptr<Services> install_services(lib::Dispatcher& dispatcher, rt::Runtime& runtime,
                                           ipc::EventEmitter& events, ServiceOptions options = {});

// Whether a capture is unfinished: a microphone recording live, being built or still
// resolving, or a system-audio capture in the registry.
bool has_unfinished_captures(Services& services);

// Stops every unfinished capture and waits until each has its result, its file
// finalized (or given up), within that stop's own deadlines: a system-audio capture
// as stop_capture stops it (3 s after the claim, 30 s more while its file is
// finalized or read back), the microphone within the recording lifecycle's deadlines.
// The two are stopped side by side. The files stay where they are. No capture starts
// after it (the program is ending); a microphone start already being built is stopped
// once it is live.
void stop_unfinished_captures(Services& services);

}  // namespace vr::app
