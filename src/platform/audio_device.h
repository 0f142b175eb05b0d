#pragma once
// The audio-device layer: input devices, their configurations and input streams.
// Callbacks run on the layer's own stream thread and must never block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace vr::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat f);

// One supported input configuration range.
struct ConfigRange {
  uint16_t channels = 0;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const ConfigRange&) const = default;
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// One block of interleaved samples; exactly one of the pointers is set, matching the
// stream's format. Valid only during the callback.
struct InputBlock {
  const float* f32 = nullptr;
  const int16_t* i16 = nullptr;
  size_t samples = 0;
  // The device delivered nothing for this span (a hole, a suspension, a stall): the
  // samples are silence standing in for it, so the stream keeps wall time.
  bool gap = false;
  // When the device captured the block's first frame, on the monotonic clock; the
  // epoch when the layer cannot tell.
  MonoInstant captured_at{};
};

using DataCallback = std::function<void(const InputBlock&)>;
using ErrorCallback = std::function<void(const std::string&)>;
// How many frames, at the stream's rate, the data callback can take now. Called on the
// stream thread; must never block.
using RoomCallback = std::function<uint64_t()>;

// A built input stream. Dropping it stops the stream; no callback runs after the
// destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status start() = 0;
  // Set before start(). A stream whose device keeps what it captured (a sound server)
  // leaves what does not fit in the callback's room with the device, in order, and
  // hands it on as room frees up; other streams hand everything on as it comes.
  virtual void set_room(RoomCallback room) { (void)room; }
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> id() const = 0;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::vector<ConfigRange>> supported_input_configs() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  // Only F32 and I16 streams are built; the format is config.format.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
};

// The host the program uses (the sound server).
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace vr::audio
