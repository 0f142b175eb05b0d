// The capture and monitor callbacks allocate nothing, from the very first block: the
// converter and every buffer were made before the stream started. This binary counts
// every operator new made on the thread that runs the callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "fakes/fake_audio.h"
#include "fakes/recording_channel.h"
#include "mic/capture_feed.h"
#include "mic/level_courier.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {
// Set per thread, so what the plane's forwarding thread allocates while the callback runs is not
// counted.
thread_local bool counting = false;
std::atomic<size_t> allocations{0};

// Uses malloc because calling new here would recurse. A request for 0 bytes is raised to 1, since
// malloc(0) may return null while operator new must return a real pointer.
void* counted(size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
// This form reports failure as null. The exception has to be caught here, because one leaving a
// noexcept function ends the program.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The replaced forms of new take their memory from malloc, so the matching deletes must give it
// back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace vr::mic {
namespace {

using audio::SampleFormat;
using audio::StreamConfig;
using audio::fake::range;

// Takes the place of an encoder: it drops each block and returns true, so the plane has somewhere
// to forward to.
class NullSink final : public SampleSink {
 public:
  bool send_samples(std::vector<float>) override { return true; }
};

// Opens a stream on a fake device for each case, then calls its data callback 300 times on this
// thread. The first call is counted too, so a buffer or converter made on first use would fail the
// test.
TEST(CaptureCallbackAllocations, NoneFromTheFirstBlock) {
  struct Case {
    const char* name;
    std::vector<audio::ConfigRange> ranges;
    StreamConfig config;
    bool capture;
    bool muted;
  };
  const Case cases[] = {
      {"44.1 kHz stereo f32 capture", {}, {2, 44100, SampleFormat::F32}, true, false},
      {"16 kHz mono i16 capture", {}, {1, 16000, SampleFormat::I16}, true, false},
      {"8 kHz mono f32 capture, muted", {}, {1, 8000, SampleFormat::F32}, true, true},
      {"48 kHz mono f32 capture", {range(1, 48000, 48000, SampleFormat::F32)}, {1, 48000, SampleFormat::F32}, true,
       false},
      {"44.1 kHz stereo f32 monitor", {}, {2, 44100, SampleFormat::F32}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<audio::fake::FakeAudioHost>();
    audio::fake::FakeDeviceSpec spec;
    spec.id = "mic";
    spec.name = "mic";
    spec.configs = c.ranges;
    spec.default_config = c.config;
    auto dev = host->add_device(spec);
    host->set_default(dev);
    auto clock = std::make_shared<ManualClock>();
    auto courier = LevelCourier::manual();
    auto channel = std::make_shared<ipc::fake::RecordingChannel>();
    // A monitor has no feed, and below it gets no plane either, hence the null checks on plane.
    auto feed = c.capture ? std::make_shared<MicCaptureFeed>(c.muted) : nullptr;
    auto opened = open_mic_stream(std::nullopt, channel, feed, c.capture, MicStreamDeps{host, clock, courier});
    ASSERT_TRUE(opened.ok()) << opened.error->text;
    std::shared_ptr<ForwardingPlane> plane;
    if (c.capture) {
      auto made = create_recording_plane(default_spawner());
      ASSERT_TRUE(made.ok());
      plane = made->second;
      // The plane is wired up in full before the first block: the producer goes to the feed, then
      // the sink is attached and the attach resolved. Counting is still off, so this setup may
      // allocate.
      install_capture_producer(*feed, std::move(made->first));
      attach_sink(*plane->sink_slot(), std::make_unique<NullSink>());
      resolve_attach(*plane);
    }
    const audio::DataCallback callback = dev->data_callback_for_test();
    ASSERT_TRUE(callback);

    // One block is 10 ms, the same step the clock takes: 44100 / 100 gives 441 frames, or 882
    // samples in stereo.
    const size_t frames = c.config.sample_rate / 100;
    std::vector<float> f32(frames * c.config.channels);
    std::vector<int16_t> i16(frames * c.config.channels);
    for (size_t i = 0; i < f32.size(); ++i) {
      f32[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
      i16[i] = static_cast<int16_t>(f32[i] * 32767);
    }
    // Only the pointer for the case's format is set, and the length counts samples over all
    // channels, not frames.
    const audio::InputBlock block = c.config.format == SampleFormat::I16
                                        ? audio::InputBlock{nullptr, i16.data(), i16.size()}
                                        : audio::InputBlock{f32.data(), nullptr, f32.size()};
    // The counter is global to the program, so each case starts it again from zero, after its
    // setup.
    allocations = 0;
    for (int b = 0; b < 300; ++b) {
      clock->advance(std::chrono::milliseconds(10));
      // Only the callback runs between the two switches; moving the clock and waiting for the
      // plane stay outside the count.
      counting = true;
      callback(block);
      counting = false;
      if (plane) {
        // Stay inside the plane's budget: this counts the callback, not drops.
        while (plane->record()->in_flight.load() > 96000) std::this_thread::yield();
      }
    }
    EXPECT_EQ(allocations.load(), 0u);
    courier->deliver_pending();
    EXPECT_FALSE(channel->messages().empty());  // the meter worked meanwhile
    if (plane) {
      // The stream is shut down first so that it feeds the plane no more, and the counts are read
      // only once the plane has been joined.
      opened.handle->shut_down();
      plane->request_stop();
      ASSERT_TRUE(plane->join_within(5000));
      EXPECT_EQ(plane->take_ingest_snapshot().dropped_chunks, 0u);
      // 300 blocks make 3 s, which is 144000 samples at 48 kHz mono. The 8 kHz case delivers only
      // 80 * 300 = 24000 samples, so it passes 100000 only if its audio was converted to a higher
      // rate, and muting must not stop the flow.
      EXPECT_GT(plane->take_ingest_snapshot().forwarded_samples, 100000u);
    }
  }
}

}  // namespace
}  // namespace vr::mic
