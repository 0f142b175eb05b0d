#include "app/services.h"

#include "audio/diagnostic_command.h"
#include "platform/audio_device.h"
#include "window_overlay/overlay.h"

namespace vr::app {

std::shared_ptr<Services> install_services(lib::Dispatcher& d, rt::Runtime&, ipc::EventEmitter&) {
  auto s = std::make_shared<Services>();
  s->mic_selection = std::make_shared<lib::MicSelection>();
  s->url_opener = std::make_shared<lib::XdgUrlOpener>();
  s->ribbon_trace = std::make_shared<window_overlay::RibbonTrace>();

  lib::register_dispatcher_bodies(
      d, lib::DispatcherBodyDeps{audio::default_audio_host(),
                                 [sel = s->mic_selection](std::optional<std::string> id) { sel->select_device(id); },
                                 s->url_opener});
  audio::register_diagnostic_command(d);
  window_overlay::register_overlay_commands(d);
  window_overlay::register_ribbon_trace_command(d, s->ribbon_trace);
  return s;
}

}  // namespace vr::app
