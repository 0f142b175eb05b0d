/*
 * Asks for the name only after the id fails, so a readable id wins.
 */
#include "mic/describe_device.h"

namespace vr::mic {

std::string describe_input_device(const audio::InputDevice& device) {
  if (auto id = device.id()) return std::move(*id);
  if (auto name = device.name()) return std::move(*name);
  return "Unknown";
}

}  // namespace vr::mic
