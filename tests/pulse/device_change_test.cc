// Devices that change under a running session: outputs and microphones at unusual
// rates and channel counts, an output unplugged and another plugged in, an output
// suspended on idle when the session starts. Both captures run through the headless
// runner on a private server; a tone played where both devices hear it must sit at
// the same place in both decoded tracks, and where it was played on wall time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "platform/temp_folder.h"
#include "pulse/private_server.h"
#include "pulse/pulse_env.h"
#include "pulse/tone.h"
#include "pulse/track_alignment.h"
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

// An output suspended while the session records it, and resumed in another rate: a
// stream of another rate that starts meanwhile makes the server switch the output (to
// its alternate-sample-rate, or to the stream's own with avoid-resampling). Where the
// server moves the output's monitor along, it converts for the running capture, and
// bursts played one second apart after the resume sit one second apart in the tutor's
// track. Where it leaves the monitor at its old rate, it hands the running capture the
// new rate under the old one's name: the capture ends as for a changed output, with
// what it recorded before the suspension and nothing at the wrong speed. With
// avoid-resampling the output also takes on the stream's sample format, at the same
// rate: a monitor left in its old format hands the capture frames of another size,
// which run at another speed just the same.
TEST_F(DeviceServer, AnOutputResumedInAnotherRateNeverPutsAudioOffWallTime) {
  struct Case {
    unsigned out_rate, played_rate;
    bool avoid_resampling;  // the server's daemon.conf asks for it
    bool monitor_stays;     // the server leaves the monitor at the output's old rate
    const char* out_format = "s16le";
    const char* played_format = "s16le";  // with avoid-resampling the output takes it on too
  };
  for (const Case c : {Case{44100, 48000, false, true}, Case{48000, 44100, false, false},
                       Case{48000, 44100, true, true}, Case{48000, 48000, true, true, "s16le", "float32le"}}) {
    const std::string label = "output at " + std::to_string(c.out_rate) + " Hz " + c.out_format + ", resumed at " +
                              std::to_string(c.played_rate) + " Hz " + c.played_format +
                              (c.avoid_resampling ? ", avoid-resampling" : "");
    SCOPED_TRACE(label);
    testing_support::TempFolder conf;
    if (c.avoid_resampling) {
      std::ofstream(conf / "daemon.conf") << "avoid-resampling = yes\ndefault-sample-rate = 48000\n"
                                             "alternate-sample-rate = 44100\n";
      ASSERT_EQ(setenv("PULSE_CONFIG", (conf / "daemon.conf").c_str(), 1), 0);
    }
    PrivatePulseServer server("devices");
    unsetenv("PULSE_CONFIG");
    ASSERT_TRUE(server.ok());
    server.load("module-null-sink sink_name=vr_out norewinds=1 rate=" + std::to_string(c.out_rate) +
                " format=" + c.out_format);
    ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
    Runner r(server);
    const std::string bursts = (r.tmp / "bursts.wav").string();
    const std::string encoding = std::string(c.played_format) == "float32le" ? " -e floating-point -b 32 " : " -b 16 ";
    ASSERT_TRUE(run("sox -n -r " + std::to_string(c.played_rate) + " -c 2" + encoding + bursts +
                    " synth 0.05 sine 1000 vol 0.6 pad 0 0.95 repeat 2"));
    const auto sent = Clock::now();
    ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
    const auto answered = Clock::now();
    ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
    std::this_thread::sleep_until(answered + 500ms);
    const auto suspending = Clock::now();
    ASSERT_TRUE(server.pactl("suspend-sink vr_out 1"));
    // The player's stream waits for the output, which switches to its rate meanwhile.
    std::thread player([&] { server.with_server("paplay --device=vr_out " + bursts); });
    std::this_thread::sleep_for(500ms);
    const auto rate = server.pactl("list sinks short");
    ASSERT_TRUE(server.pactl("suspend-sink vr_out 0"));
    player.join();
    std::this_thread::sleep_for(300ms);
    const auto stopping = Clock::now();
    const std::string stopped = r.stop_tutor();
    const auto stop_answered = Clock::now();
    EXPECT_TRUE(contains(rate.value_or(""), std::string(c.played_format) + " 2ch " + std::to_string(c.played_rate) + "Hz"))
        << "the output switched: " << rate.value_or("-");
    EXPECT_TRUE(contains(stopped, R"("probe":{"kind":"valid")")) << stopped;
    auto decoded = pulse_test::decode_webm_opus(r.tutor_path());
    ASSERT_TRUE(decoded);
    const double track = decoded->size() / 48000.0;
    const auto onsets = pulse_test::burst_onsets(*decoded);
    std::printf("%s: track %.3f s for %.3f-%.3f s; bursts at", label.c_str(), track, seconds(stopping - answered),
                seconds(stop_answered - sent));
    for (double o : onsets) std::printf(" %.3f", o / 48000.0);
    std::printf(" s\n");
    if (c.monitor_stays) {
      EXPECT_TRUE(contains(stopped, R"("lossReason":"endpointChanged")")) << stopped;
      EXPECT_TRUE(r.driver->wait_for(R"("kind":"lost")"));
      EXPECT_GE(track, seconds(suspending - answered) - 0.15);
      EXPECT_LE(track, seconds(suspending - sent) + 0.15);
      EXPECT_TRUE(onsets.empty());
    } else {
      // The suspension is a discontinuity of the capture, not the end of it.
      EXPECT_FALSE(contains(stopped, "endpointChanged")) << stopped;
      EXPECT_GE(track, seconds(stopping - answered) - 0.15);
      EXPECT_LE(track, seconds(stop_answered - sent) + 0.15);
      ASSERT_EQ(onsets.size(), 3u);
      for (size_t i = 1; i < onsets.size(); ++i) EXPECT_NEAR((onsets[i] - onsets[i - 1]) / 48000.0, 1.0, 0.02) << i;
    }
    EXPECT_EQ(r.driver->finish(), 0);
  }
}

// An output that comes back from a suspension in another rate while a session records
// it: the server cannot move the monitor along (the capture runs on it), and the
// capture ends as above. The monitor still names the old rate after that, while the
// output plays on in the new one. The next session that records the output then (it
// is busy playing, so the server cannot set the monitor right either) must not take
// the output's audio under the monitor's rate: bursts played one second apart sit one
// second apart in its tutor's track, or its capture ends; nothing at the wrong speed.
TEST_F(DeviceServer, TheNextSessionOnAnOutputWhoseMonitorKeptItsOldRateIsNeverOffWallTime) {
  PrivatePulseServer server("devices");
  ASSERT_TRUE(server.ok());
  server.load("module-null-sink sink_name=vr_out norewinds=1 rate=44100");
  ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
  std::optional<Runner> first(std::in_place, server);
  // Two and a half seconds of quiet, then three bursts one second apart, at the
  // alternate rate.
  const std::string played = (first->tmp / "played.wav").string();
  ASSERT_TRUE(run("sox -n -r 48000 -c 2 -b 16 " + played + " synth 0.05 sine 1000 vol 0.6 pad 0 0.95 repeat 2 pad 2.5 0.3"));
  ASSERT_TRUE(contains(first->start_tutor(), R"("kind":"waiting")"));
  ASSERT_TRUE(first->driver->wait_for(R"("kind":"firstPacket")"));
  ASSERT_TRUE(server.pactl("suspend-sink vr_out 1"));
  std::thread player([&] { server.with_server("paplay --device=vr_out " + played); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server.pactl("suspend-sink vr_out 0"));
  EXPECT_TRUE(first->driver->wait_for(R"("kind":"lost")"));
  EXPECT_TRUE(contains(first->stop_tutor(), R"("lossReason":"endpointChanged")"));
  EXPECT_EQ(first->driver->finish(), 0);
  first.reset();
  const auto sinks = server.pactl("list sinks short").value_or("-");
  const auto sources = server.pactl("list sources short").value_or("-");
  Runner r(server);
  const auto sent = Clock::now();
  const std::string started = r.start_tutor();
  const auto answered = Clock::now();
  player.join();
  std::this_thread::sleep_for(300ms);
  const auto stopping = Clock::now();
  const std::string stopped = r.stop_tutor();
  const auto stop_answered = Clock::now();
  EXPECT_TRUE(contains(sinks, "vr_out\tmodule-null-sink.c\ts16le 2ch 48000Hz\tRUNNING")) << sinks;
  EXPECT_TRUE(contains(sources, "vr_out.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz")) << sources;
  ASSERT_TRUE(contains(started, R"("kind":"waiting")")) << started;
  std::vector<double> onsets;
  double track = 0;
  if (auto decoded = pulse_test::decode_webm_opus(r.tutor_path())) {
    track = decoded->size() / 48000.0;
    onsets = pulse_test::burst_onsets(*decoded);
  }
  std::printf("next session: track %.3f s for %.3f-%.3f s; bursts at", track, seconds(stopping - answered),
              seconds(stop_answered - sent));
  for (double o : onsets) std::printf(" %.3f", o / 48000.0);
  std::printf(" s\n");
  if (onsets.size() < 3) {
    EXPECT_TRUE(contains(stopped, R"("lossReason":"endpointChanged")")) << stopped;
  }
  EXPECT_LE(track, seconds(stop_answered - sent) + 0.15);
  for (size_t i = 1; i < onsets.size(); ++i) EXPECT_NEAR((onsets[i] - onsets[i - 1]) / 48000.0, 1.0, 0.02) << i;
  EXPECT_EQ(r.driver->finish(), 0);
}

}  // namespace
}  // namespace vr
