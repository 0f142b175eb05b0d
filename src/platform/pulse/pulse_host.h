#pragma once
// The PulseAudio implementation of the audio-device layer (PipeWire servers speak the
// same protocol). Microphones are the server's sources that are not monitors of a
// sink; a device's id is the source name, its name the description, and the default
// device the server's default source. Streams are opened in the source's own sample
// format, rate and channels (as F32 or I16) and are never moved: when their source
// goes away, a started stream opens the source of that name again for the host's
// reopen window, and ends through the error callback when it does not come back (an
// unstarted one at once).
#include <memory>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace vr::audio::pulse {

struct SourceDescription {
  std::string name;
  std::string description;
  uint32_t index = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  // The source's channel positions (libpulse's values), one per channel. A stream in
  // other positions would be remixed by the server, and channels it cannot place
  // (a multichannel card's aux0, aux1...) would reach it as silence.
  std::vector<int> positions;
};

// How many frames of silence stand in for a hole of `bytes` in a capture stream: whole
// frames only, and at most 10 s of them.
size_t hole_silence_frames(size_t bytes, size_t frame_bytes, uint32_t sample_rate);

class PulseHost final : public AudioHost {
 public:
  // `server` as libpulse takes it; nothing means the environment's (PULSE_SERVER, the
  // user's runtime folder). The connection is made on first use and remade after the
  // server went away.
  explicit PulseHost(std::optional<std::string> server = std::nullopt, std::string app_name = "Velmoranth Recorder");
  ~PulseHost() override;

  // How long a recording stream whose source went away keeps opening it again before
  // it reports the device gone (5 s; for the devices listed after the call).
  void set_reopen_window(std::chrono::milliseconds window) { reopen_window_ = window; }

  std::shared_ptr<InputDevice> default_input_device() override;
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;

  struct Connection;

 private:
  Result<std::shared_ptr<Connection>> connection();
  std::optional<std::string> server_;
  std::string app_name_;
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  std::atomic<std::chrono::milliseconds> reopen_window_{std::chrono::milliseconds(5000)};
};

}  // namespace vr::audio::pulse
