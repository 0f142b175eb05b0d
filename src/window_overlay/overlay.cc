#include "window_overlay/overlay.h"

namespace vr::window_overlay {

void register_overlay_commands(lib::Dispatcher& d) {
  for (const char* name : {"main_thread_barrier", "set_frame_animated", "set_fullscreen_auxiliary", "cancel_pill_drag",
                           "set_pill_backplate", "set_minimize_interception", "set_hover_tracking",
                           "set_window_alpha"}) {
    d.set_task(name, [](lib::Invocation) -> rt::Task<lib::Answer> { co_return lib::null_answer(); });
  }
  // Both grab coordinates have been read by the time the body runs.
  d.set_task("start_pill_drag",
             [](lib::Invocation) -> rt::Task<lib::Answer> { co_return err(kPillDragUnsupported); });
}

}  // namespace vr::window_overlay
