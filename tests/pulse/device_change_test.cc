// Devices that change under a running session: outputs and microphones at unusual
// rates and channel counts, an output unplugged and another plugged in, an output
// suspended on idle when the session starts. Both captures run through the headless
// runner on a private server; a tone played where both devices hear it must sit at
// the same place in both decoded tracks, and where it was played on wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "platform/temp_folder.h"
#include "pulse/private_server.h"
#include "pulse/pulse_env.h"
#include "pulse/tone.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::PrivatePulseServer;
using pulse_test::run;
using Clock = std::chrono::steady_clock;
using pulse_test::contains;
using pulse_test::onset;
using pulse_test::play_tone;
using pulse_test::seconds;
using Runner = pulse_test::SessionRunner;

// front-left,front-right,front-left,... for `n` channels.
std::string front_pairs(unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += std::string(i ? "," : "") + (i % 2 ? "front-right" : "front-left");
  return out;
}

struct DeviceServer : ::testing::Test {
  void SetUp() override { VR_REQUIRE_PULSE(); }
};

// A microphone in a channel layout of its own (a remap of the output's monitor, so it
// hears what the output plays at once): seven or eight channels, as a multichannel
// interface or a microphone array has, or channels in no speaker position (a card in
// its pro-audio profile names them aux0, aux1...). The capture starts, the tone sits
// at the same place in both tracks, where it was played, and each track is as long
// as the session.
TEST_F(DeviceServer, AMicrophoneInAnyChannelLayoutIsHeardInPlace) {
  struct Case {
    unsigned out_rate, out_channels, mic_rate, mic_channels;
    const char* mic_map = "";  // the microphone's channel positions; "" for the default ones
  };
  const std::vector<Case> cases = {
      {8000, 1, 192000, 8},
      {44100, 2, 48000, 7},
      {48000, 2, 16000, 2, "aux0,aux1"},
      {96000, 6, 48000, 4, "aux0,aux1,aux2,aux3"},
  };
  for (const auto& c : cases) {
    const std::string label = "output " + std::to_string(c.out_rate) + "/" + std::to_string(c.out_channels) +
                              ", microphone " + std::to_string(c.mic_rate) + "/" + std::to_string(c.mic_channels) +
                              (*c.mic_map ? std::string(" ") + c.mic_map : "");
    SCOPED_TRACE(label);
    PrivatePulseServer server("devices");
    ASSERT_TRUE(server.ok());
    server.load("module-null-sink sink_name=vr_out norewinds=1 rate=" + std::to_string(c.out_rate) +
                " channels=" + std::to_string(c.out_channels));
    ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
    server.load("module-remap-source master=vr_out.monitor source_name=vr_odd_mic format=s16le rate=" +
                std::to_string(c.mic_rate) + " channels=" + std::to_string(c.mic_channels) +
                (*c.mic_map ? " master_channel_map=" + front_pairs(c.mic_channels) + " channel_map=" + c.mic_map : "") +
                " source_properties=device.description=OddMicrophone");
    Runner r(server);
    ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_odd_mic"})"), R"({"id":1,"ok":true,"value":null})");
    const auto sent = Clock::now();
    const std::string tutor_started = r.start_tutor();
    const std::string mic_started = r.start_mic();
    const auto answered = Clock::now();
    ASSERT_TRUE(contains(tutor_started, R"("kind":"waiting")")) << tutor_started;
    if (!contains(mic_started, R"("kind":"recording")")) {
      r.stop_tutor();
      r.driver->finish();
      ADD_FAILURE() << mic_started << "\n" << r.driver->stderr_text();
      continue;
    }
    ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
    std::this_thread::sleep_until(answered + 1s);
    const auto played = Clock::now();
    play_tone(server, "vr_out");
    const auto played_end = Clock::now();
    std::this_thread::sleep_for(300ms);
    const auto stopping = Clock::now();
    const std::string stopped = r.stop_tutor();
    r.stop_mic();
    const auto stop_answered = Clock::now();
    const std::string resolution = r.mic_settled();
    EXPECT_TRUE(contains(stopped, R"("disposition":"clean")")) << stopped;
    EXPECT_TRUE(contains(stopped, R"("probe":{"kind":"valid")")) << stopped;
    EXPECT_TRUE(contains(resolution, R"("disposition":{"kind":"kept")")) << resolution;
    std::optional<double> at[2];
    const std::string paths[2] = {r.tutor_path(), r.mic_path()};
    for (int i = 0; i < 2; ++i) {
      auto decoded = pulse_test::decode_webm_opus(paths[i]);
      ASSERT_TRUE(decoded) << paths[i];
      const double track = decoded->size() / 48000.0;
      at[i] = onset(*decoded, 0.5, 0.02);
      std::printf("%s, %s: track %.3f s for %.3f-%.3f s; tone at %.3f s, played %.3f-%.3f s\n", label.c_str(),
                  i == 0 ? "tutor" : "microphone", track, seconds(stopping - answered), seconds(stop_answered - sent),
                  at[i].value_or(-1.0), seconds(played - answered), seconds(played_end - sent));
      EXPECT_GE(track, seconds(stopping - answered) - 0.15);
      EXPECT_LE(track, seconds(stop_answered - sent) + 0.15);
      EXPECT_TRUE(at[i]) << "the tone is in the track";
      if (!at[i]) continue;
      EXPECT_GE(*at[i], seconds(played - answered) - 0.05);
      EXPECT_LE(*at[i], seconds(played_end - sent));
    }
    if (at[0] && at[1]) {
      EXPECT_NEAR(*at[1], *at[0], 0.03);
    }
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

}  // namespace
}  // namespace vr
