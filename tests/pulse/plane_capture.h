#pragma once
// A microphone capture opened on a host, with a fresh recording plane's producer
// installed in its feed (the plane's worker runs on an OS thread).
#include <memory>
#include <optional>
#include <string>

#include "mic/capture_feed.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/threads.h"

namespace vr::pulse_test {

struct PlaneCapture {
  std::shared_ptr<mic::MicCaptureFeed> feed;
  std::optional<mic::MicStreamHandle> handle;
  std::shared_ptr<mic::ForwardingPlane> plane;
};

// `clock` null: the system's monotonic clock.
inline Result<PlaneCapture> open_plane_capture(std::shared_ptr<audio::AudioHost> host, ipc::ChannelPtr channel,
                                               std::optional<std::string> device_id, bool muted,
                                               std::shared_ptr<const MonotonicClock> clock = nullptr) {
  PlaneCapture c;
  c.feed = std::make_shared<mic::MicCaptureFeed>(muted);
  auto opened = mic::open_mic_stream(device_id, std::move(channel), c.feed, true,
                                     mic::MicStreamDeps{std::move(host), std::move(clock), nullptr});
  if (!opened.ok()) return err(opened.error->text);
  c.handle = std::move(opened.handle);
  auto made = mic::create_recording_plane(default_spawner());
  if (!made) return err(made.error());
  c.plane = std::move(made->second);
  mic::install_capture_producer(*c.feed, std::move(made->first));
  return c;
}

}  // namespace vr::pulse_test
