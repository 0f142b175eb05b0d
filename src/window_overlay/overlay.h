#pragma once
// The window-overlay commands of the compact floating form. On this platform none of
// them changes the window: each reads and type-checks its arguments (the dispatcher
// does that before the body runs) and answers null; start_pill_drag always fails.
#include "lib/dispatcher.h"

namespace vr::window_overlay {

inline constexpr const char* kPillDragUnsupported = "pill drag is only supported on macOS";

// Installs main_thread_barrier, set_frame_animated, set_fullscreen_auxiliary,
// cancel_pill_drag, start_pill_drag, set_pill_backplate, set_minimize_interception,
// set_hover_tracking and set_window_alpha.
void register_overlay_commands(lib::Dispatcher& dispatcher);

}  // namespace vr::window_overlay
