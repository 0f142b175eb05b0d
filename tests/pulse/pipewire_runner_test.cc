// The recorder against PipeWire's PulseAudio-compatible server, which desktops run in
// place of PulseAudio: a private PipeWire (pipewire-server.sh, with the same devices
// as the PulseAudio test servers) and both captures through the headless runner. A
// sound played where both devices hear it must sit at the same place in both decoded
// tracks. Skipped where PipeWire is not installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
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
#include "pulse/track_alignment.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::contains;
using pulse_test::onset;
using pulse_test::PrivatePulseServer;
using pulse_test::run;
using Runner = pulse_test::SessionRunner;
using Clock = std::chrono::steady_clock;
using pulse_test::seconds;

struct PipeWireServer : ::testing::Test {
  void SetUp() override {
    VR_REQUIRE_PULSE();
    if (!run("command -v pipewire && command -v pipewire-pulse && command -v wireplumber")) {
      GTEST_SKIP() << "PipeWire is not installed (pipewire, pipewire-pulse, wireplumber)";
    }
  }
  static std::string script() { return VR_PIPEWIRE_SCRIPT; }
};

// The record streams that clients of the server have, one line each (a remapped
// source's own stream belongs to its module, with no client: "-"). The server takes
// the streams of a client that has gone away in its own time: a busy one may still
// list them just after the client ended, so this asks again for up to 10 s.
std::string client_record_streams(const PrivatePulseServer& server) {
  std::string streams;
  for (int i = 0; i < 100; ++i) {
    streams = server.with_server("pactl list short source-outputs | awk -F'\\t' '$3 != \"-\"'").value_or("<pactl failed>");
    if (streams.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  return streams;
}

// A microphone at an unusual rate hears the tutor's output at once: the same bursts
// start together in both tracks. Under PipeWire they mostly do (within about 10 ms),
// but now and then, more often on a busy machine, the server hands a resampled
// microphone's first audio to the stream 70-290 ms after it captured it and reports
// no latency for it: the recorder then places the microphone's track that much late
// for the whole recording (PulseAudio keeps both within 10 ms: track_alignment_test).
// The bound on that is what the recorder keeps on PipeWire today, with room for a
// busier machine than the ones it was seen on. The bursts' spacing
// holds in both tracks all the same, within what a busy server's delivery moves it (a
// gap of 500 ms came out up to 17 ms short): a rate handled wrongly, even 44.1 kHz
// taken for 48, moves the burst a second later by 90 ms.
TEST_F(PipeWireServer, TheSameSoundStartsTogetherInBothTracksAtOddMicrophoneRates) {
  PrivatePulseServer server("pipewire", script());
  ASSERT_TRUE(server.ok());
  for (unsigned rate : {8000u, 96000u}) {
    SCOPED_TRACE(rate);
    testing_support::TempFolder tmp;
    const auto m = pulse_test::measure_track_offsets(server, tmp.path(), VR_IPC_RUNNER_PATH, rate);
    ASSERT_TRUE(m.failure.empty()) << m.failure;
    std::printf("PipeWire, microphone at %u Hz: offset %+.1f ms, load %.1f\n", rate, m.median(),
                pulse_test::load_average());
    EXPECT_LE(m.largest(), 500.0);
    const auto [low, high] = std::minmax_element(m.offsets_ms.begin(), m.offsets_ms.end());
    EXPECT_LE(*high - *low, 45.0) << "the bursts' spacing differs between the tracks";
    EXPECT_EQ(client_record_streams(server), "") << "the finished runner left record streams behind";
  }
}

// A microphone unplugged and plugged back in three times while both captures run (its
// source unloaded and loaded again): the capture takes it up again each time, and a
// tone played after the last time sits at the same place in both tracks.
TEST_F(PipeWireServer, AMicrophonePluggedBackInKeepsItsTrackInStepWithTheTutors) {
  constexpr int drops = 3;
  PrivatePulseServer server("pipewire", script());
  ASSERT_TRUE(server.ok());
  server.load("module-null-sink sink_name=vr_out rate=48000");
  ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
  const std::string mic_args = "module-remap-source master=vr_out.monitor source_name=vr_out_mic rate=48000 channels=2";
  std::string mic = server.load(mic_args);
  Runner r(server);
  const std::string burst = (r.tmp / "burst.wav").string();
  ASSERT_TRUE(pulse_test::make_bursts(burst, 1));
  ASSERT_EQ(r.call("select_mic_device", R"({"deviceId":"vr_out_mic"})"), R"({"id":1,"ok":true,"value":null})");
  ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
  ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
  ASSERT_TRUE(contains(r.start_mic(), R"("kind":"recording")"));
  std::this_thread::sleep_for(700ms);
  for (int d = 0; d < drops; ++d) {
    server.unload(mic);
    std::this_thread::sleep_for(150ms);
    mic = server.load(mic_args);
    std::this_thread::sleep_for(400ms);
  }
  server.with_server("paplay --device=vr_out " + burst);
  std::this_thread::sleep_for(300ms);
  r.stop_tutor();
  r.stop_mic();
  const std::string resolution = r.mic_settled();
  EXPECT_TRUE(contains(resolution, R"("disposition":{"kind":"kept")")) << resolution;
  const auto tutor_track = pulse_test::decode_webm_opus(r.tutor_path());
  const auto mic_track = pulse_test::decode_webm_opus(r.mic_path());
  ASSERT_TRUE(tutor_track && mic_track);
  const auto in_tutor = pulse_test::burst_onsets(*tutor_track), in_mic = pulse_test::burst_onsets(*mic_track);
  ASSERT_EQ(in_tutor.size(), 1u);
  ASSERT_EQ(in_mic.size(), 1u);
  const double offset_ms = (in_mic[0] - in_tutor[0]) / 48.0;
  std::printf("PipeWire, %d drops: burst at %.3f s in the tutor's track, %+.1f ms in the microphone's, load %.1f\n",
              drops, in_tutor[0] / 48000.0, offset_ms, pulse_test::load_average());
  EXPECT_NEAR(offset_ms, 0.0, 20.0);
  EXPECT_EQ(r.driver->finish(), 0);
}

// The program stops (SIGSTOP) for longer than the server holds of the tutor's stream
// (4 MiB: 1.4 s of stereo at 384 kHz), and the output starts playing meanwhile: what
// never came is silence of its length, reported in the record, and a tone played after
// the stall sits where it was played.
TEST_F(PipeWireServer, AStalledProgramKeepsTheTutorsTrackOnWallTimeWhileTheOutputStartsPlaying) {
  PrivatePulseServer server("pipewire", script());
  ASSERT_TRUE(server.ok());
  server.load("module-null-sink sink_name=vr_out format=float32le rate=384000 channels=2");
  ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
  Runner r(server);
  const auto sent = Clock::now();
  ASSERT_TRUE(contains(r.start_tutor(), R"("kind":"waiting")"));
  const auto answered = Clock::now();
  ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
  std::this_thread::sleep_until(answered + 1s);
  const auto stalled = Clock::now();
  ASSERT_EQ(::kill(r.driver->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(500ms);
  pulse_test::play_tone(server, "vr_out", 384000, 2);
  std::this_thread::sleep_until(stalled + 4s);
  ::kill(r.driver->pid(), SIGCONT);
  // The server hands on what it held at the pace it plays, then passes over the rest
  // of what the program did not take (a tone played before then is lost in part).
  std::this_thread::sleep_for(2500ms);
  const auto played = Clock::now();
  pulse_test::play_tone(server, "vr_out", 384000, 2);
  const auto played_end = Clock::now();
  std::this_thread::sleep_for(300ms);
  const auto stopping = Clock::now();
  const std::string stopped = r.stop_tutor();
  const auto stop_answered = Clock::now();
  EXPECT_TRUE(contains(stopped, R"("lossReason":"dataDiscontinuity")")) << stopped;
  const auto track = pulse_test::decode_webm_opus(r.tutor_path());
  ASSERT_TRUE(track);
  const double length = track->size() / 48000.0;
  const auto at = onset(*track, seconds(played - sent) - 0.5);
  std::printf("PipeWire, tutor: track %.3f s for %.3f-%.3f s of wall time; tone at %.3f s, played %.3f-%.3f s\n",
              length, seconds(stopping - answered), seconds(stop_answered - sent), at.value_or(-1.0),
              seconds(played - answered), seconds(played_end - sent));
  EXPECT_GE(length, seconds(stopping - answered) - 0.15);
  EXPECT_LE(length, seconds(stop_answered - sent) + 0.15);
  ASSERT_TRUE(at) << "the tone played after the stall is in the track";
  EXPECT_GE(*at, seconds(played - answered) - 0.05);
  EXPECT_LE(*at, seconds(played_end - sent));
  EXPECT_EQ(r.driver->finish(), 0);
}

}  // namespace
}  // namespace vr
