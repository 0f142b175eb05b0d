// The program's audio host and loopback: the sound server, through libpulse.
#include "platform/audio_device.h"
#include "platform/loopback.h"
#include "platform/pulse/pulse_host.h"
#include "platform/pulse/pulse_loopback.h"

namespace vr::audio {

std::shared_ptr<AudioHost> default_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<pulse::PulseHost>();
  return host;
}

}  // namespace vr::audio

namespace vr::loopback {

EnumeratorFactory default_enumerator_factory() {
  return [] { return pulse::open_enumerator(std::nullopt); };
}

}  // namespace vr::loopback
