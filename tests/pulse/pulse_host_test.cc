#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/recording_channel.h"
#include "mic/capture_feed.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"
#include "platform/pulse/pulse_host.h"
#include "platform/threads.h"
#include "pulse/plane_capture.h"
#include "pulse/pulse_env.h"
#include "pulse/private_server.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;
using ipc::fake::RecordingChannel;
using pulse_test::run;

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(PulseHost, AHoleInTheCaptureStreamBecomesSilenceOfItsLength) {
  struct Case {
    size_t bytes, frame_bytes;
    uint32_t rate;
    size_t frames;
  };
  for (const Case c : {Case{9600 * 8, 8, 48000, 9600},        // stereo f32: 100 ms
                       Case{9600 * 8 + 5, 8, 48000, 9600},    // a partial frame is not a frame
                       Case{4, 8, 48000, 0},                  // less than one frame
                       Case{size_t{1} << 40, 4, 48000, 480000},  // capped at 10 s
                       Case{100, 0, 48000, 0}}) {
    EXPECT_EQ(audio::pulse::hole_silence_frames(c.bytes, c.frame_bytes, c.rate), c.frames) << c.bytes;
  }
}

TEST(PulseHost, UnreachableServerFailsEnumerationAndHasNoDefault) {
  audio::pulse::PulseHost host("unix:/nonexistent/vr-no-server");
  auto devices = host.input_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), "PulseAudio: cannot connect to the sound server: Connection refused");
  EXPECT_EQ(host.default_input_device(), nullptr);
}

TEST(PulseHost, ListsTheVirtualMicrophoneAsDefaultAndNoMonitor) {
  VR_REQUIRE_PULSE();
  audio::pulse::PulseHost host;
  auto devices = host.input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> ids;
  for (auto& d : *devices) ids.push_back(*d->id());
  EXPECT_EQ(ids, std::vector<std::string>{"vr_virtual_mic"});
  auto def = host.default_input_device();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(*def->id(), "vr_virtual_mic");
  EXPECT_EQ(*def->name(), "VirtualMicrophone");
  auto ranges = def->supported_input_configs();
  ASSERT_TRUE(ranges);
  EXPECT_EQ(*ranges, (std::vector<audio::ConfigRange>{{2, 44100, 44100, SampleFormat::I16}}));
  EXPECT_EQ(mic::describe_input_device(*def), "vr_virtual_mic");
}

struct PulseCapture : ::testing::Test {
  std::shared_ptr<audio::pulse::PulseHost> host;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<mic::MicCaptureFeed> feed;
  std::optional<mic::MicStreamHandle> handle;
  std::shared_ptr<mic::ForwardingPlane> plane;
  std::vector<std::string> modules;  // loaded by the test, unloaded in TearDown
  std::shared_ptr<ManualClock> clock;  // nothing: the system's monotonic clock

  void SetUp() override {
    VR_REQUIRE_PULSE();
    host = std::make_shared<audio::pulse::PulseHost>();
  }
  void TearDown() override {
    if (handle) handle->shut_down();
    if (plane) {
      plane->request_stop();
      plane->join_within(5000);
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) run("pactl unload-module " + *it);
  }
  std::string load(const std::string& args) {
    auto idx = run("pactl load-module " + args);
    EXPECT_TRUE(idx.has_value()) << args;
    modules.push_back(idx.value_or(""));
    return idx.value_or("");
  }
  void open_capture(std::optional<std::string> id, bool muted) {
    auto c = pulse_test::open_plane_capture(host, channel, id, muted, clock);
    ASSERT_TRUE(c) << c.error();
    feed = c->feed;
    handle = std::move(c->handle);
    plane = c->plane;
  }
  // A capture of `device` into a plane that holds half a second in flight and has no
  // encoder yet (it fills up); `start` is when its producer was installed.
  void open_into_small_plane(const std::optional<std::string>& device, std::chrono::steady_clock::time_point& start) {
    feed = std::make_shared<mic::MicCaptureFeed>(false);
    auto opened = mic::open_mic_stream(device, channel, feed, true, mic::MicStreamDeps{host, nullptr, nullptr});
    ASSERT_TRUE(opened.ok()) << opened.error->text;
    handle = std::move(opened.handle);
    mic::PlaneSettings settings;
    settings.in_flight_budget = 24000;  // 0.5 s
    auto made = mic::create_recording_plane(default_spawner(), settings);
    ASSERT_TRUE(made) << made.error();
    plane = made->second;
    start = std::chrono::steady_clock::now();
    mic::install_capture_producer(*feed, std::move(made->first));
  }
};

TEST_F(PulseCapture, LevelMessagesAtMostOnePer67Ms) {
  // The server delivers a block every 10 ms; only the injected clock lets a further
  // level message out.
  clock = std::make_shared<ManualClock>();
  open_capture(std::nullopt, false);
  ASSERT_TRUE(eventually([&] { return feed->handshake() == mic::CaptureHandshakeState::kLive; }));
  ASSERT_TRUE(eventually([&] { return plane->take_ingest_snapshot().offered_samples >= 48000 / 10; }));
  ASSERT_TRUE(eventually([&] { return !channel->messages().empty(); }));  // sent by the courier
  EXPECT_EQ(channel->messages().size(), 1u);  // many blocks, one message
  clock->advance(66ms);
  const uint64_t offered = plane->take_ingest_snapshot().offered_samples;
  ASSERT_TRUE(eventually([&] { return plane->take_ingest_snapshot().offered_samples >= offered + 48000 / 10; }));
  EXPECT_EQ(channel->messages().size(), 1u);
  clock->advance(1ms);
  EXPECT_TRUE(eventually([&] { return channel->messages().size() == 2u; }));
  handle->shut_down();
  EXPECT_EQ(channel->messages().size(), 2u);
}

TEST_F(PulseCapture, MutedCaptureMetersZeroWhileSoundPlays) {
  open_capture(std::nullopt, true);
  auto tone = run("sox -n -r 44100 -c 2 -b 16 -t wav - synth 0.6 sine 440 vol 0.5 | paplay --device=vr_mic_feed");
  ASSERT_TRUE(tone.has_value());
  handle->shut_down();
  const auto msgs = channel->messages();
  ASSERT_FALSE(msgs.empty());
  for (const auto& m : msgs) EXPECT_EQ(m, R"({"stream":"mic","level":0.0,"peak":0.0})");
  EXPECT_GT(plane->take_ingest_snapshot().offered_samples, 0u);
  EXPECT_EQ(plane->take_ingest_snapshot().nonzero_samples, 0u);
}

TEST_F(PulseCapture, UnmutedCaptureHearsThePlayedTone) {
  open_capture(std::nullopt, false);
  auto tone = run("sox -n -r 44100 -c 2 -b 16 -t wav - synth 0.6 sine 440 vol 0.5 | paplay --device=vr_mic_feed");
  ASSERT_TRUE(tone.has_value());
  std::this_thread::sleep_for(100ms);
  handle->shut_down();
  auto s = plane->take_ingest_snapshot();
  EXPECT_GT(s.nonzero_samples, 20000u);
  EXPECT_NEAR(s.peak, 0.5f, 0.05f);
  bool loud = false;
  for (const auto& m : channel->messages()) loud = loud || m.find("\"peak\":0.0}") == std::string::npos;
  EXPECT_TRUE(loud);
}

// The level a message carries ("level":0.35 in {"stream":"mic","level":0.35,"peak":0.5}).
double level_of(const std::string& message) {
  const auto at = message.find("\"level\":");
  return at == std::string::npos ? -1.0 : std::stod(message.substr(at + 8));
}

// The meter reads what the microphone hears, whatever its rate and channel count:
// while a steady tone plays, every level message shows the tone's level (a sine of
// amplitude 0.5 has an RMS of 0.354), never the zero of a converter that is still
// filling its filter.
TEST_F(PulseCapture, EveryLevelMessageShowsASteadyToneAtEveryRateAndChannelCount) {
  for (const unsigned rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    for (const unsigned channels : {1u, 2u}) {
      const std::string name = "vr_meter_" + std::to_string(rate) + "_" + std::to_string(channels);
      SCOPED_TRACE(name);
      const std::string spec = " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
      load("module-null-sink sink_name=" + name + "_feed norewinds=1 format=s16le" + spec);
      load("module-remap-source master=" + name + "_feed.monitor source_name=" + name + " format=s16le" + spec +
           " source_properties=device.description=" + name);
      channel = std::make_shared<RecordingChannel>();
      open_capture(name, false);
      if (HasFatalFailure()) return;
      std::thread tone([&] {
        run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
            " -b 16 -t wav - synth 1.5 sine 440 vol 0.5 | paplay --device=" + name + "_feed");
      });
      // Once the tone shows, take the messages of the next half second.
      const bool heard = eventually([&] {
        for (const auto& m : channel->messages()) {
          if (level_of(m) > 0.3) return true;
        }
        return false;
      });
      size_t from = 0;
      const auto before = channel->messages();
      while (from < before.size() && level_of(before[from]) <= 0.3) ++from;
      ++from;  // the first one may hold the tone's first few milliseconds only
      // The next five messages come within about a third of a second; a busy machine
      // can hold the player and the server back, so wait for them (bounded). Their
      // pace is the meter's own, tested with an injected clock in the stream tests.
      eventually([&] { return channel->messages().size() >= from + 5; });
      const auto msgs = channel->messages();
      tone.join();
      EXPECT_TRUE(heard);
      EXPECT_GE(msgs.size(), from + 5) << "five messages while the tone plays";
      // Every message shows the tone (a converter still filling its filter reads 0);
      // their median is the tone's level. A single block may read lower when the
      // player falls behind on a busy machine and the server fills in a few
      // milliseconds of silence, so one message alone is not held to the median.
      std::vector<double> levels;
      for (size_t i = from; i < msgs.size() && i < from + 6; ++i) {
        EXPECT_GT(level_of(msgs[i]), 0.2) << msgs[i];
        levels.push_back(level_of(msgs[i]));
      }
      ASSERT_FALSE(levels.empty());
      std::sort(levels.begin(), levels.end());
      EXPECT_NEAR(levels[levels.size() / 2], 0.354, 0.04);
      handle->shut_down();
      handle.reset();
      plane->request_stop();
      ASSERT_TRUE(plane->join_within(5000));
      plane.reset();
    }
  }
}

TEST_F(PulseCapture, MonoFloat48kSourceIsCapturedWithoutConversion) {
  load("module-null-sink sink_name=vr_f32_feed norewinds=1 format=float32le rate=48000 channels=1");
  load("module-remap-source master=vr_f32_feed.monitor source_name=vr_f32_mic format=float32le rate=48000 "
       "channels=1 source_properties=device.description=FloatMicrophone");
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::shared_ptr<audio::InputDevice> f32;
  for (auto& d : *devices) {
    if (*d->id() == "vr_f32_mic") f32 = d;
  }
  ASSERT_NE(f32, nullptr);
  auto chosen = mic::choose_stream_config(*f32);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->config, (audio::StreamConfig{1, 48000, SampleFormat::F32}));
  EXPECT_FALSE(chosen->shape.needs_conversion);

  open_capture("vr_f32_mic", false);
  ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 -t wav - synth 0.5 sine 1000 vol 0.25 | paplay --device=vr_f32_feed"));
  std::this_thread::sleep_for(100ms);
  handle->shut_down();
  auto s = plane->take_ingest_snapshot();
  EXPECT_GT(s.nonzero_samples, 20000u);
  EXPECT_NEAR(s.peak, 0.25f, 0.02f);
}

TEST_F(PulseCapture, SourcesInOtherSampleFormatsAreOfferedAsF32AndScaledRight) {
  // The server converts any format: a microphone running in 8-, 24- or 32-bit must
  // still be usable, not refused, and a known tone must come out at its level.
  struct Case {
    const char* format;
    const char* name;
    float tolerance;  // u8 has 7 bits of magnitude
  };
  for (const Case c : {Case{"s32le", "vr_s32", 0.01f}, Case{"s24le", "vr_s24", 0.01f},
                       Case{"s24-32le", "vr_s24in32", 0.01f}, Case{"u8", "vr_u8", 0.03f}}) {
    SCOPED_TRACE(c.format);
    const std::string name = c.name, format = c.format;
    load("module-null-sink sink_name=" + name + "_feed norewinds=1 format=" + format + " rate=48000 channels=1");
    load("module-remap-source master=" + name + "_feed.monitor source_name=" + name + "_mic format=" + format +
         " rate=48000 channels=1 source_properties=device.description=" + name);
    auto devices = host->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::shared_ptr<audio::InputDevice> dev;
    for (auto& d : *devices) {
      if (*d->id() == name + "_mic") dev = d;
    }
    ASSERT_NE(dev, nullptr);
    auto ranges = dev->supported_input_configs();
    ASSERT_TRUE(ranges);
    EXPECT_EQ(*ranges, (std::vector<audio::ConfigRange>{{1, 48000, 48000, SampleFormat::F32}}));

    channel = std::make_shared<RecordingChannel>();
    open_capture(name + "_mic", false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 -t wav - synth 0.4 sine 1000 vol 0.5 | paplay --device=" + name + "_feed"));
    std::this_thread::sleep_for(100ms);
    handle->shut_down();
    handle.reset();
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
    auto s = plane->take_ingest_snapshot();
    EXPECT_GT(s.nonzero_samples, 10000u);
    EXPECT_NEAR(s.peak, 0.5f, c.tolerance);
    plane.reset();
  }
}

// A mute acknowledged while the stream runs and a tone plays: no block written after
// the acknowledgement carries sound, and unmuting brings it back.
TEST_F(PulseCapture, MuteHoldsAgainstARunningStream) {
  open_capture(std::nullopt, false);
  std::thread tone([] {
    run("sox -n -r 44100 -c 2 -b 16 -t wav - synth 1.5 sine 440 vol 0.5 | paplay --device=vr_mic_feed");
  });
  ASSERT_TRUE(eventually([&] { return plane->take_ingest_snapshot().nonzero_samples > 4800; }));
  ASSERT_TRUE(mic::apply_mute_change(*feed, true));
  const auto at_mute = plane->take_ingest_snapshot();
  ASSERT_TRUE(eventually([&] { return plane->take_ingest_snapshot().offered_samples > at_mute.offered_samples + 9600; }));
  EXPECT_EQ(plane->take_ingest_snapshot().nonzero_samples, at_mute.nonzero_samples);
  ASSERT_TRUE(mic::apply_mute_change(*feed, false));
  EXPECT_TRUE(eventually([&] { return plane->take_ingest_snapshot().nonzero_samples > at_mute.nonzero_samples; }));
  tone.join();
}

// A level consumer that takes 100 ms per message never holds up the connection the
// stream shares with the device list: listing and stopping return at once.
TEST_F(PulseCapture, ASlowLevelConsumerHoldsUpNeitherListingNorStop) {
  struct SlowChannel final : ipc::Channel {
    std::atomic<int> sent{0};
    Status send(std::string) override {
      std::this_thread::sleep_for(100ms);
      sent.fetch_add(1);
      return {};
    }
  };
  auto slow = std::make_shared<SlowChannel>();
  open_capture(std::nullopt, false);  // a capture with a meter on `channel`...
  auto second = pulse_test::open_plane_capture(host, slow, std::nullopt, false);  // ...and one on the slow one
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(eventually([&] { return slow->sent.load() >= 3; }));
  const auto timed = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(timed([&] { ASSERT_TRUE(host->input_devices()); }), 500ms);
  }
  EXPECT_LT(timed([&] { second->handle->shut_down(); }), 500ms);
  EXPECT_LT(timed([&] { handle->shut_down(); }), 500ms);
  second->plane->request_stop();
  EXPECT_TRUE(second->plane->join_within(5000));
}

// A source that goes away and does not come back within the reopen window (short
// here) fails the feed, and the stream is not moved to another microphone.
TEST_F(PulseCapture, SourceUnloadedMidStreamFailsTheFeed) {
  host->set_reopen_window(300ms);
  load("module-null-sink sink_name=vr_doomed_feed norewinds=1");
  const std::string remap =
      load("module-remap-source master=vr_doomed_feed.monitor source_name=vr_doomed_mic "
           "source_properties=device.description=DoomedMicrophone");
  open_capture("vr_doomed_mic", false);
  ASSERT_TRUE(eventually([&] { return feed->handshake() == mic::CaptureHandshakeState::kLive; }));
  ASSERT_TRUE(run("pactl unload-module " + remap).has_value());
  modules.erase(std::find(modules.begin(), modules.end(), remap));
  ASSERT_TRUE(eventually([&] { return feed->handshake() == mic::CaptureHandshakeState::kFailed; }));
  EXPECT_FALSE(feed->has_producer());
  ASSERT_TRUE(plane->join_within(5000));
  auto s = plane->take_ingest_snapshot();
  EXPECT_TRUE(s.producer_abandoned);
  EXPECT_TRUE(s.breached);
  // The stream was not moved to another microphone: the server holds no record stream
  // of a client any more (the remaining source outputs belong to the remap modules).
  auto outputs = run("pactl list short source-outputs");
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(outputs->find("protocol-native.c"), std::string::npos) << *outputs;
  // And nothing else is recorded.
  const uint64_t offered = s.offered_samples;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(plane->take_ingest_snapshot().offered_samples, offered);
}

// A record stream whose source goes away and comes back goes on where wall time puts
// it: the blocks after the join sit where the blocks and silence before it put the
// stream, within a few periods of the device. Also when what the source had delivered
// was still waiting for the callback's room as it went, when it goes several times in
// a row, and when it comes back in another rate and channel count or silent for a while.
struct ReopenedStream : ::testing::Test {
  std::vector<std::string> modules;
  void SetUp() override { VR_REQUIRE_PULSE(); }
  void TearDown() override {
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) run("pactl unload-module " + *it);
  }
  std::string load(const std::string& args) {
    auto idx = run("pactl load-module " + args);
    EXPECT_TRUE(idx.has_value()) << args;
    modules.push_back(idx.value_or(""));
    return idx.value_or("");
  }
  void unload(const std::string& idx) {
    ASSERT_TRUE(run("pactl unload-module " + idx).has_value());
    modules.erase(std::find(modules.begin(), modules.end(), idx));
  }
};

struct Collected {
  std::mutex mu;
  uint64_t frames = 0;  // every frame handed on, silence included
  uint64_t gap_frames = 0;
  std::vector<std::pair<uint64_t, MonoInstant>> placed;  // frames before each placed block, its time
  std::vector<std::string> errors;
  // Where the block at `i` puts the stream's frame 0, against the first block (ms).
  double drift_ms(size_t i, uint32_t rate) {
    const auto origin = [&](size_t k) {
      return placed[k].second - std::chrono::nanoseconds(static_cast<int64_t>(placed[k].first * 1'000'000'000 / rate));
    };
    return std::chrono::duration<double, std::milli>(origin(i) - origin(0)).count();
  }
};

TEST_F(ReopenedStream, DataAfterTheJoinSitsOnWallTime) {
  struct Case {
    const char* label;
    std::chrono::milliseconds away;
    std::chrono::milliseconds no_room_before;  // the callback has no room this long before the drop
    int drops;
    const char* back_format;  // the format the source comes back in
    std::chrono::milliseconds back_silent = 0ms;  // it delivers nothing this long after it came back
  };
  constexpr uint32_t rate = 48000;
  const std::string format = " format=s16le channels=1 rate=48000";
  load("module-null-sink sink_name=vr_reopen_feed norewinds=1" + format);
  load("module-null-sink sink_name=vr_reopen_pace norewinds=1");
  load("module-loopback source=vr_reopen_feed.monitor sink=vr_reopen_pace latency_msec=1 source_dont_move=1 "
       "sink_dont_move=1");
  const std::string mic_args = "module-remap-source master=vr_reopen_feed.monitor source_name=vr_reopen_mic";
  std::string mic = load(mic_args + format);
  for (const Case c : {Case{"150 ms away", 150ms, 0ms, 1, ""},
                       Case{"no room for 300 ms before it went", 150ms, 300ms, 1, ""},
                       Case{"three drops", 50ms, 0ms, 3, ""},
                       Case{"back in 44.1 kHz stereo", 150ms, 0ms, 1, " format=s16le channels=2 rate=44100"},
                       Case{"back silent for 500 ms", 150ms, 0ms, 1, "", 500ms}}) {
    SCOPED_TRACE(c.label);
    audio::pulse::PulseHost host;
    auto devices = host.input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::shared_ptr<audio::InputDevice> device;
    for (auto& d : *devices) {
      if (*d->id() == "vr_reopen_mic") device = d;
    }
    ASSERT_NE(device, nullptr);
    Collected got;
    std::atomic<bool> room{true};
    auto stream = device->build_input_stream(
        audio::StreamConfig{1, rate, SampleFormat::I16},
        [&](const audio::InputBlock& b) {
          std::lock_guard<std::mutex> l(got.mu);
          if (b.captured_at != MonoInstant{}) got.placed.emplace_back(got.frames, b.captured_at);
          if (b.gap) got.gap_frames += b.samples;
          got.frames += b.samples;
        },
        [&](const std::string& e) {
          std::lock_guard<std::mutex> l(got.mu);
          got.errors.push_back(e);
        });
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->set_room([&]() -> uint64_t { return room ? 48000 : 0; });
    ASSERT_TRUE((*stream)->start());
    std::this_thread::sleep_for(400ms);
    for (int d = 0; d < c.drops; ++d) {
      if (c.no_room_before > 0ms) {
        room = false;
        std::this_thread::sleep_for(c.no_room_before);
      }
      unload(mic);
      room = true;
      std::this_thread::sleep_for(c.away);
      // Back with its master suspended: the stream is made, and nothing comes for a while.
      if (c.back_silent > 0ms) {
        ASSERT_TRUE(run("pactl suspend-sink vr_reopen_feed 1"));
      }
      mic = load(mic_args + (*c.back_format ? std::string(c.back_format) : format));
      if (c.back_silent > 0ms) {
        std::this_thread::sleep_for(c.back_silent);
        ASSERT_TRUE(run("pactl suspend-sink vr_reopen_feed 0"));
      }
      std::this_thread::sleep_for(c.drops > 1 ? 150ms : 400ms);
    }
    std::this_thread::sleep_for(200ms);
    stream->reset();
    unload(mic);
    mic = load(mic_args + format);
    std::lock_guard<std::mutex> l(got.mu);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    ASSERT_GE(got.placed.size(), 2u);
    const double drift = got.drift_ms(got.placed.size() - 1, rate);
    std::printf("%s: silence %.1f ms, the last block against the first %+.1f ms\n", c.label,
                got.gap_frames * 1000.0 / rate, drift);
    EXPECT_LE(std::fabs(drift), 20.0);
  }
}

// A stream dropped while it waits for its source (between tries), while a try is still
// with the server (here: the server stalled as it came), or whose server dies while it
// waits, leaves nothing recording on the server: the microphone is no longer in use,
// and only the dying server's case reports the device gone.
TEST(PulseReopen, AStreamEndedWhileItWaitsForItsSourceLeavesNothingRecording) {
  VR_REQUIRE_PULSE();
  enum class End { kDroppedBetweenTries, kDroppedWhileATryIsWithTheServer, kServerDies };
  for (const End end : {End::kDroppedBetweenTries, End::kDroppedWhileATryIsWithTheServer, End::kServerDies}) {
    SCOPED_TRACE(static_cast<int>(end));
    pulse_test::PrivatePulseServer server("reopen");
    ASSERT_TRUE(server.ok());
    server.add_microphone("vr_kept_mic", 48000, 1);
    // pacmd's socket: it ends a client's stream as the server does for a source that goes.
    server.load("module-cli-protocol-unix socket=" + server.state() + "/run/pulse/cli");
    auto host = std::make_shared<audio::pulse::PulseHost>(server.address());
    auto devices = host->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::shared_ptr<audio::InputDevice> device;
    for (auto& d : *devices) {
      if (*d->id() == "vr_kept_mic") device = d;
    }
    ASSERT_NE(device, nullptr);
    std::atomic<uint64_t> frames{0};
    std::atomic<int> errors{0};
    auto stream = device->build_input_stream(
        audio::StreamConfig{1, 48000, SampleFormat::I16}, [&](const audio::InputBlock& b) { frames += b.samples; },
        [&](const std::string&) { ++errors; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    ASSERT_TRUE(eventually([&] { return frames > 4800; }));
    // Our record stream is ended by the server while its source stays: the stream
    // waits for it and tries again every 100 ms.
    const auto ours = [&]() -> std::optional<std::string> {
      auto outputs = server.pactl("list short source-outputs");
      if (!outputs) return std::nullopt;
      std::istringstream lines(*outputs);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("protocol-native.c") != std::string::npos) return line.substr(0, line.find('\t'));
      }
      return std::nullopt;
    };
    const auto index = ours();
    ASSERT_TRUE(index);
    ASSERT_TRUE(run("PULSE_RUNTIME_PATH=" + server.state() + "/run/pulse pacmd kill-source-output " + *index));
    if (end == End::kDroppedWhileATryIsWithTheServer) {
      ASSERT_TRUE(server.stall());
      std::this_thread::sleep_for(300ms);
      stream->reset();
      server.resume();
    } else if (end == End::kDroppedBetweenTries) {
      std::this_thread::sleep_for(30ms);
      stream->reset();
    } else {
      ASSERT_TRUE(run("kill -KILL " + std::to_string(server.pid())));
      EXPECT_TRUE(eventually([&] { return errors.load() == 1; }, 2000ms));
      stream->reset();
      continue;
    }
    // Long enough for the server to have made and started any stream it was asked for.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(ours()) << "a record stream of ours is still on the server";
    EXPECT_EQ(errors.load(), 0);
  }
}

TEST(PulseServerLoss, ServerGoneMidStreamFailsTheFeedAndLaterCallsFail) {
  VR_REQUIRE_PULSE();
  // A private server that this test may stall and kill.
  pulse_test::PrivatePulseServer server("loss");
  ASSERT_TRUE(server.ok());
  auto host = std::make_shared<audio::pulse::PulseHost>(server.address());
  auto c = pulse_test::open_plane_capture(host, std::make_shared<RecordingChannel>(), std::nullopt, false);
  ASSERT_TRUE(c) << c.error();
  const auto& feed = c->feed;
  const auto& plane = c->plane;
  ASSERT_TRUE(eventually([&] { return feed->handshake() == mic::CaptureHandshakeState::kLive; }));
  const std::string pid = std::to_string(server.pid());

  // A server that stops answering: the listing gives up after its time-out and says so.
  ASSERT_TRUE(server.stall());
  auto stalled = host->input_devices();
  server.resume();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "PulseAudio: cannot list sources: the sound server did not answer in time");

  // The server dies (killed outright, nothing unloaded first).
  ASSERT_TRUE(run("kill -KILL " + pid));
  EXPECT_TRUE(eventually([&] { return feed->handshake() == mic::CaptureHandshakeState::kFailed; }));
  EXPECT_TRUE(plane->join_within(5000));
  EXPECT_TRUE(plane->take_ingest_snapshot().producer_abandoned);
  c->handle->shut_down();  // dropping a stream of a dead server neither hangs nor crashes

  auto devices = host->input_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().rfind("PulseAudio: cannot connect to the sound server: ", 0), 0u) << devices.error();
  EXPECT_EQ(host->default_input_device(), nullptr);
  // Each failed reconnection releases its mainloop and socket.
  const auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_fds();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(host->input_devices());
  EXPECT_EQ(open_fds(), before);
}

// Keeps every sample the plane forwards.
class CollectingSink final : public mic::SampleSink {
 public:
  explicit CollectingSink(std::shared_ptr<PoisonMutex<std::vector<float>>> out) : out_(std::move(out)) {}
  bool send_samples(std::vector<float> samples) override {
    auto g = out_->lock();
    g->insert(g->end(), samples.begin(), samples.end());
    return true;
  }

 private:
  std::shared_ptr<PoisonMutex<std::vector<float>>> out_;
};

// Where the first 10 ms frame louder than a quiet floor begins, in seconds.
std::optional<double> onset(const std::vector<float>& x) {
  for (size_t i = 0; i + 480 <= x.size(); i += 480) {
    double sum = 0;
    for (size_t j = i; j < i + 480; ++j) sum += double(x[j]) * x[j];
    if (std::sqrt(sum / 480) > 0.05) return static_cast<double>(i) / 48000.0;
  }
  return std::nullopt;
}

// While the recording's plane has no room (here: its encoder is not attached yet, and
// it holds half a second), what the microphone captures waits with the server instead
// of being dropped, and reaches the recording in order once the plane drains: nothing
// is lost, and a tone played meanwhile sits where it was played. Both through the
// converter (the 44.1 kHz stereo microphone) and without it (48 kHz mono float).
TEST_F(PulseCapture, WhileThePlaneIsFullTheCapturedAudioWaitsWithTheServer) {
  struct Case {
    const char* label;
    std::optional<std::string> device;
    const char* feed_sink;
    unsigned rate, channels;
  };
  load("module-null-sink sink_name=vr_held_feed norewinds=1 format=float32le rate=48000 channels=1");
  load("module-remap-source master=vr_held_feed.monitor source_name=vr_held_mic format=float32le rate=48000 "
       "channels=1 source_properties=device.description=HeldMicrophone");
  for (const Case& c : {Case{"converted", std::nullopt, "vr_mic_feed", 44100, 2},
                        Case{"48 kHz mono", "vr_held_mic", "vr_held_feed", 48000, 1}}) {
    SCOPED_TRACE(c.label);
    std::chrono::steady_clock::time_point start;
    open_into_small_plane(c.device, start);
    if (HasFatalFailure()) return;

    // A tone a second in, while the plane is full; the encoder comes at two seconds.
    std::this_thread::sleep_until(start + 1s);
    const auto played = std::chrono::steady_clock::now();
    ASSERT_TRUE(run("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                    " -b 16 -t wav - synth 0.3 sine 440 vol 0.5 | paplay --device=" + c.feed_sink));
    const auto played_end = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + 2s);
    auto samples = std::make_shared<PoisonMutex<std::vector<float>>>();
    mic::attach_sink(*plane->sink_slot(), std::make_unique<CollectingSink>(samples));
    mic::resolve_attach(*plane);
    std::this_thread::sleep_for(500ms);
    handle->shut_down();
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));

    const auto s = plane->take_ingest_snapshot();
    EXPECT_EQ(s.dropped_samples, 0u);
    EXPECT_FALSE(s.breached);
    EXPECT_EQ(s.forwarded_samples, s.offered_samples);
    EXPECT_GE(s.offered_samples, 2 * 48000u);
    const std::vector<float> got = *samples->lock();
    EXPECT_EQ(got.size(), s.forwarded_samples);
    const auto at = onset(got);
    const double earliest = std::chrono::duration<double>(played - start).count();
    const double latest = std::chrono::duration<double>(played_end - start).count();
    std::printf("%s: tone at %.3f s, played %.3f-%.3f s\n", c.label, at.value_or(-1.0), earliest, latest);
    ASSERT_TRUE(at) << "the tone played while the plane was full is in the recording";
    EXPECT_GE(*at, earliest - 0.05);
    EXPECT_LE(*at, latest);
    handle.reset();
    plane.reset();
  }
}

// The recording's side of the same: its plane full (the encoder not attached yet) when
// the microphone drops out and comes straight back, the audio that waited for room goes
// with the stream, and a tone played after the encoder came sits where it was played.
TEST_F(PulseCapture, AMicrophoneThatDropsOutWhileThePlaneIsFullGoesOnWhereItWasPlayed) {
  const std::string format = " format=float32le rate=48000 channels=1";
  load("module-null-sink sink_name=vr_join_feed norewinds=1" + format);
  // A listener with 1 ms fragments keeps the output's period short, as a device's is
  // (idle, a null output renders in blocks of seconds, and its monitor with them).
  load("module-null-sink sink_name=vr_join_pace norewinds=1");
  load("module-loopback source=vr_join_feed.monitor sink=vr_join_pace latency_msec=1 source_dont_move=1 "
       "sink_dont_move=1");
  const std::string mic_args =
      "module-remap-source master=vr_join_feed.monitor source_name=vr_join_mic source_properties=device.description=Join" +
      format;
  std::string mic = load(mic_args);
  std::chrono::steady_clock::time_point start;
  open_into_small_plane("vr_join_mic", start);
  if (HasFatalFailure()) return;

  // Away for a moment at 1.5 s, with a second of audio waiting for room.
  std::this_thread::sleep_until(start + 1500ms);
  ASSERT_TRUE(run("pactl unload-module " + mic).has_value());
  modules.erase(std::find(modules.begin(), modules.end(), mic));
  std::this_thread::sleep_for(150ms);
  mic = load(mic_args);
  std::this_thread::sleep_until(start + 2s);
  auto samples = std::make_shared<PoisonMutex<std::vector<float>>>();
  mic::attach_sink(*plane->sink_slot(), std::make_unique<CollectingSink>(samples));
  mic::resolve_attach(*plane);
  std::this_thread::sleep_until(start + 2500ms);
  const auto played = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 -t wav - synth 0.3 sine 440 vol 0.5 | paplay --device=vr_join_feed"));
  const auto played_end = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  handle->shut_down();
  plane->request_stop();
  ASSERT_TRUE(plane->join_within(5000));

  EXPECT_FALSE(plane->take_ingest_snapshot().producer_abandoned);
  const std::vector<float> got = *samples->lock();
  const auto at = onset(got);
  const double earliest = std::chrono::duration<double>(played - start).count();
  const double latest = std::chrono::duration<double>(played_end - start).count();
  std::printf("tone at %.3f s, played %.3f-%.3f s\n", at.value_or(-1.0), earliest, latest);
  ASSERT_TRUE(at) << "the tone played after the microphone came back is in the recording";
  EXPECT_GE(*at, earliest - 0.05);
  EXPECT_LE(*at, latest);
}

TEST_F(PulseCapture, DroppingTheStreamStopsCallbacks) {
  open_capture(std::nullopt, false);
  ASSERT_TRUE(eventually([&] { return !channel->messages().empty(); }));
  handle->shut_down();
  const auto n = channel->messages().size();
  const auto offered = plane->take_ingest_snapshot().offered_samples;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel->messages().size(), n);
  EXPECT_EQ(plane->take_ingest_snapshot().offered_samples, offered);
}

}  // namespace
}  // namespace vr
