#pragma once
// The text an input device is listed, selected and found again by.
#include <string>

#include "platform/audio_device.h"

namespace vr::mic {

// The device's id; when the id cannot be read, its name; else "Unknown". Never fails.
std::string describe_input_device(const audio::InputDevice& device);

}  // namespace vr::mic
