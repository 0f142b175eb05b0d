// The program's audio host: the sound server, through libpulse.
#include "platform/audio_device.h"
#include "platform/pulse/pulse_host.h"

namespace vr::audio {

std::shared_ptr<AudioHost> default_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<pulse::PulseHost>();
  return host;
}

}  // namespace vr::audio
