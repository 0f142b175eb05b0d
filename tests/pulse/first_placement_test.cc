// A capture's first data is placed on the clock where the stream's own timing puts
// the data that follows it: the microphone's stream (device layer) and the tutor's
// capture client (the monitor of an output), each started several times on the test
// server. Each track of a session is placed by its first data, so a first block
// placed apart from the rest moves the whole track against the other one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/loopback.h"
#include "platform/pulse/pulse_host.h"
#include "platform/pulse/pulse_loopback.h"
#include "platform/session_origin.h"
#include "pulse/pulse_env.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::run;

// How far the first block's placement may sit from the later blocks'. Unplaced, it
// was off by about a period of the device (10 ms) in every other start.
constexpr double kToleranceMs = 5.0;
constexpr int kStarts = 4;
// Each start records this much.
constexpr auto kRecorded = 400ms;

// The blocks of one start: the stream's frames before each, and when its first frame
// was captured.
struct Placements {
  uint32_t rate = 0;
  std::vector<std::pair<uint64_t, MonoInstant>> blocks;

  // Where block `i` puts the stream's frame 0.
  MonoInstant origin(size_t i) const {
    const auto& [before, at] = blocks[i];
    return at - std::chrono::duration_cast<MonoInstant::duration>(
                    std::chrono::nanoseconds(static_cast<int64_t>(before * 1'000'000'000 / rate)));
  }
  // The first block's placement against the last one's (ms).
  double first_against_last() const {
    return std::chrono::duration<double, std::milli>(origin(0) - origin(blocks.size() - 1)).count();
  }
};

// Modules loaded for one start, unloaded when it ends.
struct Modules {
  std::vector<std::string> loaded;
  ~Modules() {
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) run("pactl unload-module " + *it);
  }
  bool load(const std::string& args) {
    auto idx = run("pactl load-module " + args);
    if (!idx) return false;
    loaded.push_back(*idx);
    return true;
  }
  // An output `name`_feed and a microphone `name` over its monitor at `rate`, both new,
  // as a capture meets them when a session starts. The server reports a monitor's
  // latency as 0 where it is less by the output's period (what the monitor hands on
  // plays that much later), so a microphone over it wobbles by up to that period: a
  // listener with 1 ms fragments keeps the period at a few ms.
  bool add_output_and_microphone(const std::string& name, unsigned rate) {
    const std::string spec = " format=s16le channels=1 rate=" + std::to_string(rate);
    return load("module-null-sink sink_name=" + name + "_feed norewinds=1" + spec) &&
           load("module-remap-source master=" + name + "_feed.monitor source_name=" + name + spec) &&
           load("module-null-sink sink_name=" + name + "_pace norewinds=1") &&
           load("module-loopback source=" + name + "_feed.monitor sink=" + name +
                "_pace latency_msec=1 source_dont_move=1 sink_dont_move=1");
  }
};

struct FirstPlacement : ::testing::Test {
  void SetUp() override { VR_REQUIRE_PULSE(); }
};

// A microphone's source may deliver nothing for a while after its stream started (a
// device still waking, a filter over a suspended master) while the library's clock runs
// on: the first block is still placed by the stream's timing, not by that clock.
TEST_F(FirstPlacement, TheMicrophonesFirstBlockSitsWhereItsLaterBlocksPutTheStream) {
  struct Case {
    unsigned rate;
    std::chrono::milliseconds silent_first;  // the source delivers nothing this long after the start
  };
  for (const Case c : {Case{16000, 0ms}, Case{44100, 0ms}, Case{48000, 1000ms}}) {
    const unsigned rate = c.rate;
    for (int start = 0; start < kStarts; ++start) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, silent for " << c.silent_first.count() << " ms, start "
                                      << start);
      const std::string name = "vr_place_" + std::to_string(rate) + "_" + std::to_string(start);
      Modules modules;
      ASSERT_TRUE(modules.add_output_and_microphone(name, rate));
      // The microphone's master suspended: the microphone runs but delivers nothing.
      if (c.silent_first > 0ms) {
        ASSERT_TRUE(run("pactl suspend-sink " + name + "_feed 1"));
      }
      audio::pulse::PulseHost host;
      auto devices = host.input_devices();
      ASSERT_TRUE(devices) << devices.error();
      std::shared_ptr<audio::InputDevice> device;
      for (auto& d : *devices) {
        if (auto id = d->id(); id && *id == name) device = d;
      }
      ASSERT_NE(device, nullptr);
      std::mutex mu;
      Placements p{rate, {}};
      uint64_t frames = 0;
      auto stream = device->build_input_stream(
          audio::StreamConfig{1, rate, audio::SampleFormat::I16},
          [&](const audio::InputBlock& b) {
            std::lock_guard<std::mutex> l(mu);
            if (b.captured_at != MonoInstant{}) p.blocks.emplace_back(frames, b.captured_at);
            frames += b.samples;
          },
          [](const std::string& e) { ADD_FAILURE() << e; });
      ASSERT_TRUE(stream) << stream.error();
      ASSERT_TRUE((*stream)->start());
      if (c.silent_first > 0ms) {
        std::this_thread::sleep_for(c.silent_first);
        ASSERT_TRUE(run("pactl suspend-sink " + name + "_feed 0"));
      }
      const auto enough = rate * std::chrono::duration<double>(kRecorded).count();
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard<std::mutex> l(mu);
          if (static_cast<double>(frames) >= enough) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      stream->reset();
      ASSERT_GE(p.blocks.size(), 2u);
      EXPECT_EQ(p.blocks.front().first, 0u) << "the first block was not placed";
      std::printf("first block against the rest: %+.2f ms\n", p.first_against_last());
      EXPECT_LE(std::fabs(p.first_against_last()), kToleranceMs) << p.first_against_last() << " ms";
    }
  }
}

TEST_F(FirstPlacement, TheTutorsFirstPacketSitsWhereItsLaterPacketsPutTheStream) {
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    const std::string name = "vr_place_out_" + std::to_string(start);
    Modules modules;
    ASSERT_TRUE(modules.add_output_and_microphone(name, 48000));
    auto enumerator = loopback::pulse::open_enumerator(std::nullopt);
    ASSERT_TRUE(enumerator) << enumerator.error();
    auto client = (*enumerator)->activate(name + "_feed");
    ASSERT_TRUE(client) << client.error();
    auto format = (*client)->mix_format();
    ASSERT_TRUE(format);
    const size_t frame_bytes = size_t{format->bits_per_sample} / 8 * format->channels;
    ASSERT_TRUE((*client)->initialize(100'000));
    ASSERT_TRUE((*client)->start());
    Placements p{format->sample_rate, {}};
    uint64_t frames = 0;
    std::vector<uint8_t> buffer;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (static_cast<double>(frames) < format->sample_rate * std::chrono::duration<double>(kRecorded).count() &&
           std::chrono::steady_clock::now() < until) {
      auto size = (*client)->next_packet_size();
      ASSERT_TRUE(size) << size.error();
      if (!size->has_value() || **size == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      buffer.resize(**size * frame_bytes);
      auto packet = (*client)->read_packet(buffer);
      ASSERT_TRUE(packet) << packet.error();
      frames += packet->lost_frames;
      p.blocks.emplace_back(frames, instant_from_hns(packet->qpc_hns));
      frames += packet->frames;
    }
    (void)(*client)->stop(1000ms);
    ASSERT_GE(p.blocks.size(), 2u);
    std::printf("first packet against the rest: %+.2f ms\n", p.first_against_last());
    EXPECT_LE(std::fabs(p.first_against_last()), kToleranceMs) << p.first_against_last() << " ms";
  }
}

}  // namespace
}  // namespace vr
