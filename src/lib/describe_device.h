#pragma once
// How an input device of the audio-device layer is named to the front end.
#include <string>

#include "platform/audio_device.h"

namespace vr::lib {

// The device's id; when the id cannot be read, its name; else "Unknown". Never fails.
std::string describe_input_device(const audio::InputDevice& device);

}  // namespace vr::lib
