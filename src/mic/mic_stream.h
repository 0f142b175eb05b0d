#pragma once
// The microphone's device side: naming input devices, choosing the stream
// configuration, and opening a capture or level-monitor stream whose callbacks turn
// each block into 48 kHz mono f32, meter it and (for a capture) write it to the plane.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mic/capture_feed.h"
#include "mic/describe_device.h"
#include "mic/level_courier.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace vr::mic {

struct StreamShape {
  bool needs_conversion = false;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool operator==(const StreamShape&) const = default;
};

struct ChosenConfig {
  audio::StreamConfig config;
  StreamShape shape;
};

// Picks the configuration: mono 48 kHz f32, then mono 48 kHz in any format, then
// multi-channel 48 kHz f32, else the device's default configuration.
Result<ChosenConfig> choose_stream_config(const audio::InputDevice& device);

// i16 samples as f32 (x * 2^-15).
void convert_i16(std::span<const int16_t> in, std::vector<float>& out);

// A started stream. Dropping it (or shut_down) stops the device stream; no callback
// runs afterwards. A capture stream then hands the recording what its converter still
// held (so a source of N frames at rate R gives exactly ceil(N x 48000 / R) samples)
// and sends on the plane's partly filled buffer.
class MicStreamHandle {
 public:
  MicStreamHandle() = default;
  explicit MicStreamHandle(std::unique_ptr<audio::InputStream> stream, std::function<void()> after_stop = {})
      : stream_(std::move(stream)), after_stop_(std::move(after_stop)) {}
  MicStreamHandle(MicStreamHandle&& o) noexcept
      : stream_(std::move(o.stream_)), after_stop_(std::exchange(o.after_stop_, nullptr)) {}
  MicStreamHandle& operator=(MicStreamHandle&& o) noexcept {
    if (this != &o) {
      shut_down();
      stream_ = std::move(o.stream_);
      after_stop_ = std::exchange(o.after_stop_, nullptr);
    }
    return *this;
  }
  ~MicStreamHandle() { shut_down(); }
  void shut_down() {
    if (!stream_) return;
    stream_.reset();
    if (auto after = std::exchange(after_stop_, nullptr)) after();
  }
  bool running() const { return stream_ != nullptr; }

 private:
  std::unique_ptr<audio::InputStream> stream_;
  std::function<void()> after_stop_;
};

struct MicOpenError {
  std::string text;
  // Whether the device layer is still usable after this failure.
  bool device_usable = true;
};

struct MicOpenResult {
  std::optional<MicStreamHandle> handle;
  std::optional<MicOpenError> error;
  bool ok() const { return handle.has_value(); }
};

struct MicStreamDeps {
  std::shared_ptr<audio::AudioHost> host;          // default: audio::default_audio_host()
  std::shared_ptr<const MonotonicClock> clock;     // default: the system's monotonic clock
  std::shared_ptr<LevelCourier> courier;           // default: LevelCourier::shared()
};

// Opens and starts a capture (`capture` true, `feed` required) or a level monitor.
// Everything the data callback uses (the converter and its buffers) is made before
// the stream starts; the callback then neither allocates nor waits: level messages
// go to the courier, which sends them on `level_channel` from its own thread.
MicOpenResult open_mic_stream(const std::optional<std::string>& device_id, ipc::ChannelPtr level_channel,
                              std::shared_ptr<MicCaptureFeed> feed, bool capture, MicStreamDeps deps = {});

}  // namespace vr::mic
