#pragma once
// The system-audio commands that answer from the AudioState alone: check_permission,
// ack_terminal, retire_terminal and retire_invalid_terminal_delivery.
#include "audio/audio_state.h"
#include "lib/dispatcher.h"

namespace vr::audio {

void register_system_audio_commands(lib::Dispatcher& dispatcher, AudioState state);

}  // namespace vr::audio
