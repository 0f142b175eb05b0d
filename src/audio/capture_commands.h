/*
 * Offers a single call that puts the capture commands on a dispatcher.
 */
#pragma once
// The system-audio capture commands: start_capture, stop_capture and
// reconcile_successor_cleanup.
#include <memory>

#include "audio/audio_state.h"
#include "audio/capture_start.h"
#include "audio/successor.h"
#include "lib/dispatcher.h"
#include "platform/runtime/runtime.h"

namespace vr::audio {

// The stop command uses neither member.
struct CaptureCommandDeps {
  StartCaptureDeps start;
  SuccessorDeps successor;
};

// Keeps the runtime by address, so it must outlive the dispatcher's handlers; the state is copied
// into them.
void register_capture_commands(lib::Dispatcher& dispatcher, rt::Runtime& runtime, AudioState state,
                               CaptureCommandDeps deps = {});

}  // namespace vr::audio
