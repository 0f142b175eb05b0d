// Placeholder host until the sound-server backend is in: it has no devices.
#include "platform/audio_device.h"

namespace vr::audio {

namespace {
class UnavailableHost final : public AudioHost {
 public:
  std::shared_ptr<InputDevice> default_input_device() override { return nullptr; }
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    return err("no sound server backend in this build");
  }
};
}  // namespace

std::shared_ptr<AudioHost> default_audio_host() {
  static auto host = std::make_shared<UnavailableHost>();
  return host;
}

}  // namespace vr::audio
