/*
 * Wraps opening the microphone in a function the lifecycle can run later, and the opened handle in
 * a CaptureStream it can shut down.
 */
#include "mic/stream_builder.h"

namespace vr::mic {

namespace {
class DeviceStream final : public CaptureStream {
 public:
  explicit DeviceStream(MicStreamHandle handle) : handle_(std::move(handle)) {}
  Status shut_down() override {
    handle_.shut_down();
    return {};
  }

 private:
  MicStreamHandle handle_;
};
}  // namespace

StreamBuilder mic_stream_builder(std::optional<std::string> device_id, ipc::ChannelPtr level_channel,
                                 std::shared_ptr<MicCaptureFeed> feed, MicStreamDeps deps) {
  // The inputs are moved into the closure, so it can run after this call has returned.
  return [device_id = std::move(device_id), channel = std::move(level_channel), feed = std::move(feed),
          deps = std::move(deps)]() -> StreamBuild {
    const bool capture = feed != nullptr;
    MicOpenResult opened = open_mic_stream(device_id, channel, feed, capture, deps);
    if (!opened.ok()) {
      // A failed open that gives no error still yields a text, with the device reported as usable.
      const MicOpenError e = opened.error.value_or(MicOpenError{"stream did not open", true});
      return StreamBuild::failed(e.text, e.device_usable);
    }
    return StreamBuild{std::make_unique<DeviceStream>(std::move(*opened.handle)), {}, true};
  };
}

}  // namespace vr::mic
