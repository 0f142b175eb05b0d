#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <numbers>

#include "fakes/fake_audio.h"
#include "fakes/recording_channel.h"
#include "mic/capture_feed.h"
#include "mic/level.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace vr::mic {
namespace {

using namespace std::chrono_literals;
using audio::ConfigRange;
using audio::SampleFormat;
using audio::StreamConfig;
using audio::fake::FakeAudioHost;
using audio::fake::FakeDeviceSpec;
using audio::fake::FakeInputDevice;
using audio::fake::range;
using ipc::fake::RecordingChannel;

FakeDeviceSpec device(std::string id, std::vector<ConfigRange> configs,
                      StreamConfig def = StreamConfig{2, 44100, SampleFormat::F32}) {
  FakeDeviceSpec s;
  s.id = id;
  s.name = "Name of " + id;
  s.configs = std::move(configs);
  s.default_config = def;
  return s;
}

// ---- device naming and configuration ------------------------------------------------

TEST(DescribeInputDevice, IdThenNameThenUnknown) {
  FakeDeviceSpec s = device("alsa_input.usb", {});
  audio::fake::FakeInputDevice with_id(s);
  EXPECT_EQ(describe_input_device(with_id), "alsa_input.usb");
  s.id_error = "gone";
  audio::fake::FakeInputDevice name_only(s);
  EXPECT_EQ(describe_input_device(name_only), "Name of alsa_input.usb");
  s.name_error = "gone too";
  audio::fake::FakeInputDevice nothing(s);
  EXPECT_EQ(describe_input_device(nothing), "Unknown");
}

TEST(ChooseStreamConfig, PassesInOrder) {
  struct Case {
    const char* name;
    std::vector<ConfigRange> ranges;
    StreamConfig expected;
    bool convert;
  };
  const Case cases[] = {
      {"mono f32 preferred over stereo f32",
       {range(2, 8000, 96000, SampleFormat::F32), range(1, 8000, 96000, SampleFormat::F32)},
       {1, 48000, SampleFormat::F32}, false},
      {"mono any format before stereo f32",
       {range(2, 48000, 48000, SampleFormat::F32), range(1, 44100, 48000, SampleFormat::I16)},
       {1, 48000, SampleFormat::I16}, false},
      {"first mono range with 48 kHz wins even as I24",
       {range(1, 48000, 48000, SampleFormat::I24), range(2, 48000, 48000, SampleFormat::F32)},
       {1, 48000, SampleFormat::I24}, false},
      {"stereo f32 at 48 kHz needs conversion",
       {range(1, 8000, 44100, SampleFormat::F32), range(2, 44100, 48000, SampleFormat::F32)},
       {2, 48000, SampleFormat::F32}, true},
      {"stereo 44.1 kHz only falls back to the default",
       {range(2, 44100, 44100, SampleFormat::F32)}, {2, 44100, SampleFormat::F32}, true},
      {"stereo i16 48 kHz is not pass 3",
       {range(2, 48000, 48000, SampleFormat::I16)}, {2, 44100, SampleFormat::F32}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio::fake::FakeInputDevice d(device("d", c.ranges));
    auto chosen = choose_stream_config(d);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->config, c.expected);
    EXPECT_EQ(chosen->shape.needs_conversion, c.convert);
    EXPECT_EQ(chosen->shape.sample_rate, c.expected.sample_rate);
    EXPECT_EQ(chosen->shape.channels, c.expected.channels);
  }
}

TEST(ChooseStreamConfig, DefaultMono48kNeedsNoConversion) {
  audio::fake::FakeInputDevice d(device("d", {}, StreamConfig{1, 48000, SampleFormat::I16}));
  auto chosen = choose_stream_config(d);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->shape.needs_conversion);
}

TEST(ConvertI16, ScalesByTwoToTheMinus15) {
  const std::vector<int16_t> in{-32768, 16384, 0, 32767, -1};
  std::vector<float> out;
  convert_i16(in, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}));
}

// ---- opening ----------------------------------------------------------------------

struct OpenFixture : ::testing::Test {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  // Delivers level messages only when messages() asks, on the test's thread.
  std::shared_ptr<LevelCourier> courier = LevelCourier::manual();
  MicStreamDeps deps() { return MicStreamDeps{host, clock, courier}; }
  std::vector<std::string> messages() {
    courier->deliver_pending();
    return channel->messages();
  }
  MicOpenResult open(std::optional<std::string> id, bool capture, std::shared_ptr<MicCaptureFeed> feed) {
    return open_mic_stream(id, channel, std::move(feed), capture, deps());
  }
};

TEST_F(OpenFixture, FailureTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    std::optional<std::string> id;
    bool capture;
    bool with_feed;
    std::string text;
  };
  const auto mono = std::vector<ConfigRange>{range(1, 48000, 48000, SampleFormat::F32)};
  // The default device, mono 48 kHz f32, with `cue` given `text`.
  const auto default_mono = [&](void (FakeInputDevice::*cue)(std::string), std::string text) {
    return [=](FakeAudioHost& h) {
      auto d = h.add_device(device("mic-a", mono));
      ((*d).*cue)(text);
      h.set_default(d);
    };
  };
  const Case cases[] = {
      {"no default", [](FakeAudioHost&) {}, std::nullopt, true, true, "No default input device available"},
      {"enumeration fails",
       [](FakeAudioHost& h) { h.fail_enumeration("connection refused"); }, "mic-a", true, true,
       "Failed to enumerate input devices: connection refused"},
      {"not found", [&](FakeAudioHost& h) { h.add_device(device("mic-b", mono)); }, "mic-a", true, true,
       "Selected device 'mic-a' not found"},
      {"configs fail",
       [](FakeAudioHost& h) {
         auto s = device("mic-a", {});
         s.configs_error = "busy";
         h.set_default(h.add_device(s));
       },
       std::nullopt, true, true, "Failed to query device configs: busy"},
      {"default config fails",
       [](FakeAudioHost& h) {
         auto s = device("mic-a", {range(2, 44100, 44100, SampleFormat::F32)});
         s.default_config_error = "no format";
         h.set_default(h.add_device(s));
       },
       std::nullopt, false, false, "Failed to get default input config: no format"},
      {"capture without feed", [&](FakeAudioHost& h) { h.set_default(h.add_device(device("mic-a", mono))); },
       std::nullopt, true, false, "capture build without a producer feed"},
      {"capture I24",
       [](FakeAudioHost& h) {
         h.set_default(h.add_device(device(
             "mic-a", {range(1, 48000, 48000, SampleFormat::I24), range(2, 48000, 48000, SampleFormat::F32)})));
       },
       std::nullopt, true, true, "Unsupported sample format: I24. Expected F32 or I16."},
      {"monitor U8 default",
       [](FakeAudioHost& h) { h.set_default(h.add_device(device("mic-a", {}, StreamConfig{2, 44100, SampleFormat::U8}))); },
       std::nullopt, false, false, "Unsupported monitor sample format: U8. Expected F32 or I16."},
      {"capture build fails", default_mono(&FakeInputDevice::fail_next_build, "stream refused"), std::nullopt,
       true, true, "Failed to build input stream: stream refused"},
      {"monitor build fails", default_mono(&FakeInputDevice::fail_next_build, "stream refused"), std::nullopt,
       false, false, "Failed to build monitor stream: stream refused"},
      {"capture start fails", default_mono(&FakeInputDevice::fail_next_start, "cork failed"), std::nullopt, true,
       true, "Failed to start mic capture: cork failed"},
      {"monitor start fails", default_mono(&FakeInputDevice::fail_next_start, "cork failed"), std::nullopt, false,
       false, "Failed to start mic monitor: cork failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeAudioHost>();
    c.setup(*host);
    auto r = open(c.id, c.capture, c.with_feed ? std::make_shared<MicCaptureFeed>(false) : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text, c.text);
    EXPECT_TRUE(r.error->device_usable);
  }
}

TEST_F(OpenFixture, SelectedDefaultIsUsedWithoutEnumerating) {
  auto d = host->add_device(device("mic-a", {range(1, 48000, 48000, SampleFormat::F32)}));
  host->set_default(d);
  auto r = open("mic-a", false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error->text;
  EXPECT_EQ(host->enumerations(), 0);
  EXPECT_EQ(d->live_streams(), 1);
  r.handle->shut_down();
  EXPECT_EQ(d->live_streams(), 0);
}

TEST_F(OpenFixture, SelectedOtherDeviceIsFoundByEnumeration) {
  host->set_default(host->add_device(device("mic-a", {range(1, 48000, 48000, SampleFormat::F32)})));
  auto b = host->add_device(device("mic-b", {range(2, 48000, 48000, SampleFormat::F32)}));
  auto r = open("mic-b", false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error->text;
  EXPECT_EQ(host->enumerations(), 1);
  EXPECT_EQ(b->built_configs(), (std::vector<StreamConfig>{{2, 48000, SampleFormat::F32}}));
}

// ---- level metering -----------------------------------------------------------------

TEST(MeasureLevel, RmsAndPeakCapped) {
  struct Case {
    std::vector<float> samples;
    float level, peak;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{}, 0.0f, 0.0f},
      {{0.5f, -0.5f}, 0.5f, 0.5f},
      {{3.0f, -2.0f}, 1.0f, 1.0f},
      {{nan, 0.25f}, 1.0f, 0.25f},  // the RMS is NaN -> 1.0; the peak ignores NaN
  };
  for (const Case& c : cases) {
    auto m = measure_level(c.samples, "mic");
    EXPECT_EQ(m.stream, "mic");
    EXPECT_FLOAT_EQ(m.level, c.level);
    EXPECT_FLOAT_EQ(m.peak, c.peak);
  }
}

TEST(LevelJson, ShortestF32Form) {
  EXPECT_EQ(level_message_json({"mic", 0.5f, 1.0f}), R"({"stream":"mic","level":0.5,"peak":1.0})");
  EXPECT_EQ(level_message_json({"system", 0.1f, 0.0f}), R"({"stream":"system","level":0.1,"peak":0.0})");
}

TEST(EmitAudioLevel, ThrottleOnTheMonotonicClock) {
  struct Case {
    std::chrono::milliseconds gap;
    size_t messages;
  };
  for (const Case c : {Case{66ms, 1}, Case{67ms, 2}, Case{0ms, 1}, Case{1000ms, 2}}) {
    ManualClock clock;
    RecordingChannel ch;
    LevelThrottle t;
    const std::vector<float> block{0.5f};
    emit_audio_level(&ch, block, "mic", t, clock);
    clock.advance(c.gap);
    emit_audio_level(&ch, block, "mic", t, clock);
    EXPECT_EQ(ch.messages().size(), c.messages) << c.gap.count();
  }
}

TEST(EmitAudioLevel, WallClockStepsDoNotFreezeTheMeter) {
  // Only the monotonic clock paces the meter: 67 ms of it always lets the next one out.
  ManualClock clock;
  RecordingChannel ch;
  LevelThrottle t;
  const std::vector<float> block{0.5f};
  for (int i = 0; i < 5; ++i) {
    emit_audio_level(&ch, block, "mic", t, clock);
    clock.advance(67ms);
  }
  EXPECT_EQ(ch.messages().size(), 5u);
}

TEST(EmitAudioLevel, SendFailureIsIgnoredAndStillThrottles) {
  ManualClock clock;
  RecordingChannel ch;
  ch.fail_sends();
  LevelThrottle t;
  const std::vector<float> block{0.5f};
  emit_audio_level(&ch, block, "mic", t, clock);
  emit_audio_level(&ch, block, "mic", t, clock);
  EXPECT_EQ(ch.messages().size(), 1u);
}

// ---- capture callbacks ----------------------------------------------------------------

struct CaptureFixture : OpenFixture {
  std::shared_ptr<audio::fake::FakeInputDevice> dev;
  std::shared_ptr<MicCaptureFeed> feed;
  std::optional<MicStreamHandle> handle;
  RecordingSpawner spawner;
  std::shared_ptr<ForwardingPlane> plane;

  void start(std::vector<ConfigRange> ranges, bool muted = false,
             StreamConfig def = StreamConfig{2, 44100, SampleFormat::F32}) {
    dev = host->add_device(device("mic-a", std::move(ranges), def));
    host->set_default(dev);
    feed = std::make_shared<MicCaptureFeed>(muted);
    auto r = open(std::nullopt, true, feed);
    ASSERT_TRUE(r.ok()) << r.error->text;
    handle = std::move(r.handle);
  }
  void install() {
    auto made = create_recording_plane(spawner);
    ASSERT_TRUE(made);
    plane = std::move(made->second);
    install_capture_producer(*feed, std::move(made->first));
  }
  void TearDown() override {
    if (handle) handle->shut_down();
    if (plane) {
      plane->request_stop();
      plane->join_within(5000);
    }
  }
};

TEST_F(CaptureFixture, BlocksBeforeTheProducerAreMeteredButNotWritten) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  std::vector<float> block(480, 0.25f);
  dev->deliver_f32(block);
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(feed->handshake(), CaptureHandshakeState::kPending);
  install();
  clock->advance(10ms);
  dev->deliver_f32(block);
  EXPECT_EQ(feed->handshake(), CaptureHandshakeState::kLive);
  EXPECT_EQ(plane->take_ingest_snapshot().offered_samples, 480u);
  EXPECT_EQ(messages().size(), 1u);  // 10 ms later: throttled
}

TEST_F(CaptureFixture, EmptyBlockStillConfirmsTheCapture) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  dev->deliver_f32(std::span<const float>());
  EXPECT_EQ(feed->handshake(), CaptureHandshakeState::kLive);
}

TEST_F(CaptureFixture, I16StreamIsScaledBeforeWriting) {
  start({range(1, 48000, 48000, SampleFormat::I16)});
  install();
  const std::vector<int16_t> block{-32768, 16384};
  dev->deliver_i16(block);
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.offered_samples, 2u);
  EXPECT_FLOAT_EQ(s.peak, 1.0f);
  EXPECT_EQ(messages().back(), R"({"stream":"mic","level":0.7905694,"peak":1.0})");
}

TEST_F(CaptureFixture, MutedCaptureWritesZerosAndMetersZero) {
  start({range(1, 48000, 48000, SampleFormat::F32)}, /*muted=*/true);
  install();
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.offered_samples, 480u);
  EXPECT_EQ(s.nonzero_samples, 0u);
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"stream":"mic","level":0.0,"peak":0.0})"}));
  // Unmuted: the next block carries sound again.
  ASSERT_TRUE(apply_mute_change(*feed, false));
  clock->advance(67ms);
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  EXPECT_EQ(plane->take_ingest_snapshot().nonzero_samples, 480u);
  EXPECT_EQ(messages().back(), R"({"stream":"mic","level":0.5,"peak":0.5})");
}

TEST_F(CaptureFixture, ConversionCarriesConverterStateAcrossBlocks) {
  // 44.1 kHz stereo, 10 ms blocks of a 440 Hz tone: the stream's output is one
  // continuous 48 kHz signal, the same as converting the whole input at once.
  start({range(2, 44100, 44100, SampleFormat::F32)}, false, StreamConfig{2, 44100, SampleFormat::F32});
  install();
  std::vector<float> all;
  for (int b = 0; b < 100; ++b) {
    std::vector<float> block(441 * 2);
    for (int i = 0; i < 441; ++i) {
      const double t = (b * 441 + i) / 44100.0;
      block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    all.insert(all.end(), block.begin(), block.end());
    dev->deliver_f32(block);
  }
  plane->request_stop();
  ASSERT_TRUE(plane->join_within(5000));
  auto s = plane->take_ingest_snapshot();
  // One second in: about 48,000 samples out (less the converter's held-back delay).
  EXPECT_GT(s.offered_samples, 47000u);
  EXPECT_LE(s.offered_samples, 48000u);
  EXPECT_EQ(s.dropped_chunks, 0u);
  // Continuity: the peak of a 0.5 sine never overshoots as it would at block seams
  // of independently converted blocks.
  EXPECT_LT(s.peak, 0.52f);
  EXPECT_GT(s.peak, 0.48f);
}

TEST_F(CaptureFixture, StreamErrorFailsTheFeedAndAbandonsThePlane) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  dev->raise_error("device removed");
  EXPECT_EQ(feed->handshake(), CaptureHandshakeState::kFailed);
  EXPECT_FALSE(feed->has_producer());
  ASSERT_TRUE(plane->join_within(5000));
  auto s = plane->take_ingest_snapshot();
  EXPECT_TRUE(s.producer_abandoned);
  EXPECT_TRUE(s.breached);
}

TEST_F(CaptureFixture, ProducerOfferedAfterFailureIsReleased) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  EXPECT_TRUE(fail_capture_feed(*feed));
  EXPECT_FALSE(fail_capture_feed(*feed));
  install();
  EXPECT_FALSE(feed->has_producer());
  EXPECT_EQ(feed->handshake(), CaptureHandshakeState::kFailed);
  ASSERT_TRUE(plane->join_within(5000));  // its producer is gone: the worker ends
}

TEST_F(CaptureFixture, BlockLostToABusyWriterLockIsCounted) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  feed->with_writer_held_for_test([&] { dev->deliver_f32(std::vector<float>(480, 0.5f)); });
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.writer_busy_drops, 1u);
  EXPECT_EQ(s.dropped_samples, 480u);
  EXPECT_EQ(s.first_drop_sample_index, 480u);
  EXPECT_EQ(s.offered_samples, 1440u);
  EXPECT_TRUE(s.breached);
}

TEST_F(CaptureFixture, EmptyBlockAtABusyWriterLockLosesNothing) {
  // A converter still filling its delay line hands over empty blocks: missing one of
  // those loses no sample, so it is no drop and no breach.
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  feed->with_writer_held_for_test([&] { dev->deliver_f32(std::span<const float>()); });
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.dropped_chunks, 0u);
  EXPECT_EQ(s.writer_busy_drops, 0u);
  EXPECT_EQ(s.first_drop_sample_index, std::nullopt);
  EXPECT_FALSE(s.breached);
}

TEST_F(CaptureFixture, BusyWriterDuringOrderlyTeardownIsNoLoss) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  plane->record()->release_producer_in_order = true;
  feed->with_writer_held_for_test([&] { dev->deliver_f32(std::vector<float>(480, 0.5f)); });
  EXPECT_FALSE(plane->take_ingest_snapshot().breached);
}

TEST_F(CaptureFixture, PoisonedWriterLockSkipsTheWrite) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  feed->poison_writer_for_test();
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  EXPECT_EQ(plane->take_ingest_snapshot().offered_samples, 0u);
  EXPECT_EQ(feed->handshake(), CaptureHandshakeState::kPending);
}

TEST_F(CaptureFixture, NoCallbackAfterTheHandleIsShutDown) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  handle->shut_down();
  EXPECT_EQ(dev->deliver_f32(std::vector<float>(480, 0.5f)), 0);
  EXPECT_TRUE(messages().empty());
}

TEST_F(OpenFixture, MonitorMetersAndIgnoresMute) {
  auto d = host->add_device(device("mic-a", {range(1, 48000, 48000, SampleFormat::F32)}));
  host->set_default(d);
  auto r = open(std::nullopt, false, nullptr);
  ASSERT_TRUE(r.ok());
  d->deliver_f32(std::vector<float>(100, 0.5f));
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"stream":"mic","level":0.5,"peak":0.5})"}));
}

TEST_F(OpenFixture, MonitorErrorIsPrintedAndNormalizeFailureDropsTheBlock) {
  // A default configuration at rate 0 cannot be converted: each block is dropped with
  // a line on standard error, and the stream keeps running.
  auto d = host->add_device(device("mic-a", {}, StreamConfig{2, 0, SampleFormat::F32}));
  host->set_default(d);
  auto r = open(std::nullopt, false, nullptr);
  ASSERT_TRUE(r.ok());
  testing::internal::CaptureStderr();
  d->deliver_f32(std::vector<float>(100, 0.5f));
  d->raise_error("overrun", /*fatal=*/false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("Mic monitor normalize error: Resampler create: "));
  EXPECT_THAT(err, ::testing::HasSubstr("Mic monitor error: overrun\n"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(CaptureFixture, ScheduleOnThePlayerThreadArrivesWhole) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  std::vector<std::vector<float>> blocks(50, std::vector<float>(480, 0.25f));
  dev->start_player(blocks, std::chrono::microseconds(0));
  dev->join_player();
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.offered_samples, 50u * 480u);
  EXPECT_EQ(s.dropped_chunks, 0u);
}

// Counts what the plane forwards and keeps the last samples.
class CountingSink final : public SampleSink {
 public:
  struct Log {
    std::mutex mu;
    std::vector<float> samples;
  };
  explicit CountingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  bool send_samples(std::vector<float> samples) override {
    std::lock_guard<std::mutex> l(log_->mu);
    log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
    return true;
  }

 private:
  std::shared_ptr<Log> log_;
};

// Stopping the stream flushes the converter: a source of N frames at rate R gives
// exactly ceil(N x 48000 / R) samples in the recording, and the end is the signal,
// not padding.
TEST_F(CaptureFixture, StoppingKeepsTheConvertersTail) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    SampleFormat format;
  };
  for (const Case c : {Case{8000, 1, SampleFormat::F32}, Case{16000, 1, SampleFormat::I16},
                       Case{44100, 2, SampleFormat::F32}, Case{48000, 2, SampleFormat::F32}}) {
    SCOPED_TRACE(c.rate);
    host = std::make_shared<FakeAudioHost>();
    const StreamConfig def{c.channels, c.rate, c.format};
    start(c.rate == 48000 ? std::vector<ConfigRange>{range(2, 48000, 48000, SampleFormat::F32)}
                          : std::vector<ConfigRange>{},
          false, def);
    install();
    auto log = std::make_shared<CountingSink::Log>();
    attach_sink(*plane->sink_slot(), std::make_unique<CountingSink>(log));
    resolve_attach(*plane);

    const size_t block = c.rate / 100;
    const size_t frames = c.rate + 37;  // one second and a bit: a short last block
    for (size_t done = 0; done < frames; done += block) {
      const size_t n = std::min(block, frames - done);
      if (c.format == SampleFormat::I16) {
        dev->deliver_i16(std::vector<int16_t>(n * c.channels, 16384));
      } else {
        dev->deliver_f32(std::vector<float>(n * c.channels, 0.5f));
      }
    }
    handle->shut_down();
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
    const uint64_t expected = (uint64_t{frames} * 48000 + c.rate - 1) / c.rate;
    auto s = plane->take_ingest_snapshot();
    EXPECT_EQ(s.forwarded_samples, expected);
    EXPECT_EQ(s.dropped_chunks, 0u);
    std::lock_guard<std::mutex> l(log->mu);
    ASSERT_EQ(log->samples.size(), expected);
    EXPECT_NEAR(log->samples[expected - 200], 0.5f, 0.01f);
    plane.reset();
    handle.reset();
  }
}

// A sound lands in the track at the time the device captured it, counted from the
// track's start, whatever the device's rate, however much the converter held back
// when the producer arrived, and whether the track's start came before or after the
// first sample the producer could take.
TEST_F(CaptureFixture, ASoundLandsInTheTrackAtItsCaptureTimeWhateverTheDeviceRate) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    std::chrono::milliseconds start;      // the track's start, after the stream's first frame
    std::chrono::milliseconds installed;  // audio the device delivered before the producer came
  };
  const Case cases[] = {
      {"48 kHz, no conversion", 48000, 1, 20ms, 120ms},
      {"8 kHz headset", 8000, 1, 20ms, 120ms},
      {"16 kHz", 16000, 1, 20ms, 120ms},
      {"22.05 kHz", 22050, 1, 20ms, 120ms},
      {"44.1 kHz stereo", 44100, 2, 20ms, 120ms},
      {"96 kHz", 96000, 1, 20ms, 120ms},
      {"producer at once", 44100, 2, 0ms, 0ms},
      {"track begins after the first sample the producer takes", 8000, 1, 150ms, 100ms},
  };
  constexpr auto kClick = 500ms;  // when the click was captured
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeAudioHost>();
    start(c.rate == 48000 ? std::vector<ConfigRange>{range(1, 48000, 48000, SampleFormat::F32)}
                          : std::vector<ConfigRange>{},
          false, StreamConfig{c.channels, c.rate, SampleFormat::F32});
    const MonoInstant t0 = clock->now() + 3s;  // any instant: the device's clock
    auto log = std::make_shared<CountingSink::Log>();
    const size_t block = c.rate / 100;
    const size_t click = static_cast<size_t>(c.rate) * kClick.count() / 1000;
    for (size_t k = 0; k * 10ms < 800ms; ++k) {
      if (k * 10ms == c.installed) {
        auto made = create_recording_plane(spawner);
        ASSERT_TRUE(made);
        plane = std::move(made->second);
        attach_sink(*plane->sink_slot(), std::make_unique<CountingSink>(log));
        resolve_attach(*plane);
        install_capture_producer(*feed, std::move(made->first), CaptureLead{t0 + c.start, 0});
      }
      std::vector<float> samples(block * c.channels, 0.0f);
      if (click >= k * block && click < (k + 1) * block) {
        for (uint16_t ch = 0; ch < c.channels; ++ch) samples[(click - k * block) * c.channels + ch] = 0.9f;
      }
      audio::InputBlock b{samples.data(), nullptr, samples.size()};
      b.captured_at = t0 + k * 10ms;
      dev->deliver(b);
    }
    handle->shut_down();
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
    std::lock_guard<std::mutex> l(log->mu);
    size_t loudest = 0;
    for (size_t i = 0; i < log->samples.size(); ++i) {
      if (std::fabs(log->samples[i]) > std::fabs(log->samples[loudest])) loudest = i;
    }
    const double expected = std::chrono::duration<double>(kClick - c.start).count() * 48000;
    EXPECT_NEAR(static_cast<double>(loudest), expected, 24.0) << "within half a millisecond";
    plane.reset();
    handle.reset();
  }
}

// What leads a producer's first samples: silence from the track's start until they
// were captured, or, for samples captured before it, nothing of them; a device that
// cannot tell gets the span its caller measured. A device that delivers nothing for
// a while after the start (one still waking up, or whose source is suspended) gets
// a lead of that whole span, however little the plane holds, or its track would
// begin early by the rest; only a lead longer than a hole may be is capped.
TEST_F(CaptureFixture, TheLeadFollowsWhenTheFirstSamplesWereCaptured) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> captured;  // after the start; none: untold
    uint64_t lead;                                      // zeros before the block
    uint64_t left_out;                                  // samples of the block left out
  };
  const Case cases[] = {
      {"captured at the start", 0ms, 0, 0},
      {"a quiet machine", 37ms, 37 * 48, 0},
      {"a loaded machine", 191ms, 191 * 48, 0},
      {"captured before the start", -5ms, 0, 5 * 48},
      {"the device cannot tell", std::nullopt, 63 * 48, 0},
      {"a device that wakes up slowly", 1'020ms, 1'020 * 48, 0},
      {"longer than the plane holds", 5'000ms, 5'000 * 48, 0},
      {"a stall is capped", 12'000ms, 10 * 48'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed = std::make_shared<MicCaptureFeed>(false);
    auto made = create_recording_plane(spawner);
    ASSERT_TRUE(made);
    plane = std::move(made->second);
    auto log = std::make_shared<CountingSink::Log>();
    attach_sink(*plane->sink_slot(), std::make_unique<CountingSink>(log));
    resolve_attach(*plane);
    const MonoInstant start = clock->now();
    install_capture_producer(*feed, std::move(made->first), CaptureLead{start, 63 * 48});
    std::vector<float> spoken(960);
    for (size_t i = 0; i < spoken.size(); ++i) spoken[i] = 0.001f * static_cast<float>(i + 1);
    write_capture_block(*feed, {}, start);  // an empty block confirms and leads nothing
    write_capture_block(*feed, spoken, c.captured ? start + *c.captured : MonoInstant{});
    write_capture_block(*feed, spoken, c.captured ? start + *c.captured + 20ms : MonoInstant{});
    flush_capture_feed(*feed);
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
    std::vector<float> expected(c.lead, 0.0f);
    expected.insert(expected.end(), spoken.begin() + static_cast<std::ptrdiff_t>(c.left_out), spoken.end());
    expected.insert(expected.end(), spoken.begin(), spoken.end());
    std::lock_guard<std::mutex> l(log->mu);
    EXPECT_EQ(log->samples, expected);
    EXPECT_FALSE(plane->take_ingest_snapshot().breached) << "a lead is no lost audio";
    plane.reset();
  }
}

// The room the microphone's stream is given, for a device that can keep what does not
// fit (a sound server): all of it fits in the plane without a drop, with the track's
// longest lead ahead of it and through the converter, and it reaches the plane's limit.
// Before a producer is installed nothing is kept, so nothing need wait.
TEST_F(CaptureFixture, WhatTheRoomLetsInFitsThePlane) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
  };
  for (const Case& c : {Case{"48 kHz mono", 48000, 1}, Case{"44.1 kHz stereo, converted", 44100, 2}}) {
    SCOPED_TRACE(c.name);
    start({range(c.channels, c.rate, c.rate, SampleFormat::F32)}, false, StreamConfig{c.channels, c.rate, SampleFormat::F32});
    EXPECT_EQ(dev->room(), std::numeric_limits<uint64_t>::max());
    auto made = create_recording_plane(spawner);
    ASSERT_TRUE(made);
    plane = std::move(made->second);
    // No encoder is attached: nothing drains. The device cannot tell when it captured,
    // so the lead is the fallback's, capped.
    install_capture_producer(*feed, std::move(made->first), CaptureLead{clock->now(), 10 * 48000});
    const auto room = dev->room();
    ASSERT_TRUE(room);
    EXPECT_GE(*room, 2u * c.rate) << "most of the plane is room";
    const uint64_t per_block = c.rate / 100;
    std::vector<float> block(per_block * c.channels, 0.25f);
    for (uint64_t left = *room; left > 0;) {
      const uint64_t n = std::min(left, per_block);
      dev->deliver_f32(std::span<const float>(block.data(), n * c.channels));
      left -= n;
    }
    const auto s = plane->take_ingest_snapshot();
    EXPECT_EQ(s.dropped_samples, 0u);
    EXPECT_GE(s.offered_samples, kPlaneInFlightBudget / 4 + *room * 48000 / c.rate - 2048) << "the lead and the room";
    EXPECT_LE(dev->room().value_or(0), c.rate / 20) << "the room is used up";
    handle->shut_down();
    handle.reset();
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
    plane.reset();
  }
}

// A channel that stops taking messages (a page that stopped reading): each send waits
// until released, or 3 s at most.
class StuckChannel final : public ipc::Channel {
 public:
  Status send(std::string json) override {
    std::unique_lock<std::mutex> l(mu_);
    senders_.push_back(std::this_thread::get_id());
    messages_.push_back(std::move(json));
    cv_.notify_all();
    cv_.wait_for(l, 3s, [&] { return released_; });
    return {};
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_for_first() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] { return !messages_.empty(); });
  }
  std::vector<std::thread::id> senders() {
    std::lock_guard<std::mutex> l(mu_);
    return senders_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> l(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread::id> senders_;
  std::vector<std::string> messages_;
  bool released_ = false;
};

// The callback hands its level to the courier and goes on: a consumer that stops
// taking messages holds up neither the blocks nor the stream's stop, and levels that
// pile up meanwhile are coalesced into the latest one.
TEST_F(CaptureFixture, AStuckLevelConsumerHoldsUpNeitherBlocksNorTheStop) {
  auto stuck = std::make_shared<StuckChannel>();
  auto threaded = LevelCourier::threaded();
  dev = host->add_device(device("mic-a", {range(1, 48000, 48000, SampleFormat::F32)}));
  host->set_default(dev);
  feed = std::make_shared<MicCaptureFeed>(false);
  auto r = open_mic_stream(std::nullopt, stuck, feed, true, MicStreamDeps{host, clock, threaded});
  ASSERT_TRUE(r.ok()) << r.error->text;
  handle = std::move(r.handle);
  install();

  dev->deliver_f32(std::vector<float>(480, 0.25f));
  ASSERT_TRUE(stuck->wait_for_first());  // the courier is now stuck in its send
  for (int i = 0; i < 20; ++i) {
    clock->advance(67ms);
    dev->deliver_f32(std::vector<float>(480, 0.5f));
  }
  EXPECT_EQ(plane->take_ingest_snapshot().offered_samples, 21u * 480u);
  handle->shut_down();
  EXPECT_FALSE(handle->running());
  EXPECT_EQ(stuck->messages().size(), 1u);  // still in the first send

  stuck->release();
  threaded.reset();  // joins the courier once its send returns
  for (std::thread::id id : stuck->senders()) EXPECT_NE(id, std::this_thread::get_id());
  // The level still waiting went with the stopped stream.
  EXPECT_EQ(stuck->messages(), (std::vector<std::string>{R"({"stream":"mic","level":0.25,"peak":0.25})"}));
}

TEST_F(CaptureFixture, LevelsWaitingForTheCourierAreCoalescedIntoTheLatest) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  for (float v : {0.25f, 0.5f, 0.125f}) {
    dev->deliver_f32(std::vector<float>(480, v));
    clock->advance(67ms);
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"stream":"mic","level":0.125,"peak":0.125})"}));
  dev->deliver_f32(std::vector<float>(480, 0.5f));
  EXPECT_EQ(messages().back(), R"({"stream":"mic","level":0.5,"peak":0.5})");
  EXPECT_EQ(messages().size(), 2u);
}

// A stream whose blocks come a frame at a time (as a busy sound server hands them
// over) is metered over the whole interval since the last message, not as the single
// frame that happens to fall due.
TEST_F(CaptureFixture, BlocksOfSingleFramesAreMeteredOverTheirWholeInterval) {
  start({range(1, 48000, 48000, SampleFormat::F32)});
  install();
  dev->deliver_f32(std::vector<float>(480, 0.0f));
  ASSERT_EQ(messages().size(), 1u);
  // A sine of amplitude 0.5 (RMS 0.354), one frame per block, a millisecond apart.
  for (int i = 1; i <= 67; ++i) {
    clock->advance(1ms);
    dev->deliver_f32(std::vector<float>{0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * i / 16.0))});
  }
  const auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);
  const auto number = [&](const std::string& key) { return std::stod(msgs[1].substr(msgs[1].find(key) + key.size())); };
  EXPECT_NEAR(number("\"level\":"), 0.354, 0.01) << msgs[1];
  EXPECT_NEAR(number("\"peak\":"), 0.5, 0.001) << msgs[1];
}

// ---- mute protocol -------------------------------------------------------------------

struct MuteFixture : ::testing::Test {
  MicCaptureFeed feed{false};
  ManualClock clock;
  int pauses = 0;
  // Each poll moves the injected clock on by 100 ms; `on_pause` may act meanwhile.
  std::function<void()> on_pause;
  Status change(bool muted) {
    return apply_mute_change(feed, muted, clock, [&] {
      ++pauses;
      if (on_pause) on_pause();
      clock.advance(100ms);
    }, kMuteDrainDeadline);
  }
};

TEST_F(MuteFixture, WordCountsChangesAndFlipsTheGeneration) {
  struct Step {
    bool muted;
    uint64_t word;
  };
  for (const Step s : {Step{true, 3}, Step{true, 5}, Step{false, 6}, Step{true, 9}}) {
    ASSERT_TRUE(change(s.muted));
    EXPECT_EQ(feed.mute_word(), s.word);
  }
  EXPECT_EQ(pauses, 0);  // nobody was reading: each change returned at once
}

TEST_F(MuteFixture, ReaderRegistersOnTheCounterOfItsWord) {
  const uint64_t w = feed.begin_read();
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(feed.readers(0), 1u);
  feed.end_read(w);
  ASSERT_TRUE(change(true));
  const uint64_t w2 = feed.begin_read();
  EXPECT_EQ(w2, 3u);
  EXPECT_EQ(feed.readers(1), 1u);
  feed.end_read(w2);
  EXPECT_EQ(feed.readers(1), 0u);
}

TEST_F(MuteFixture, WaitsForTheOldReaderToDrain) {
  const uint64_t w = feed.begin_read();  // a callback in progress with the old word
  on_pause = [&] {
    if (pauses == 2) feed.end_read(w);
  };
  ASSERT_TRUE(change(true));
  EXPECT_EQ(pauses, 2);
}

TEST_F(MuteFixture, TimeoutLeavesAPendingDrainTheNextChangeWaitsFor) {
  const uint64_t stuck = feed.begin_read();  // counter 0, never leaves in time
  auto first = change(true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "microphone callback did not drain for the mute change");
  EXPECT_EQ(feed.mute_word(), 3u);  // the change itself took effect
  EXPECT_EQ(pauses, 5);             // 500 ms of injected time

  // The next change first waits for counter 0, still stuck: it times out before flipping.
  pauses = 0;
  auto second = change(false);
  ASSERT_FALSE(second);
  EXPECT_EQ(feed.mute_word(), 3u);

  // Once it drains, the pending drain clears and the change goes through.
  pauses = 0;
  on_pause = [&] {
    if (pauses == 1) feed.end_read(stuck);
  };
  ASSERT_TRUE(change(false));
  EXPECT_EQ(feed.mute_word(), 4u);
}

}  // namespace
}  // namespace vr::mic
