// A microphone unplugged mid-session and plugged back in (its source unloaded and
// loaded again on a private test server) while both captures run through the runner:
// the front end's recovery stops the old capture and starts a new one for the same
// session, and the one microphone file that results holds the whole session, each
// sound where the tutor's track has it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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
using pulse_test::field;
using testing_support::RunnerDriver;

TEST(MicRecovery, OneFileHoldsTheWholeSessionWithEverySoundInPlace) {
  VR_REQUIRE_PULSE();
  pulse_test::PrivatePulseServer server("recover");
  ASSERT_TRUE(server.ok());
  testing_support::TempFolder tmp;
  // The microphone hears the tutor's output: a burst lands in both tracks at once.
  const std::string mic_args =
      "module-remap-source master=vr_speakers.monitor source_name=vr_plug_mic format=s16le channels=1 rate=16000"
      " source_properties=device.description=PluggedMicrophone";
  auto plugged = server.pactl("load-module " + mic_args);
  ASSERT_TRUE(plugged);
  const std::string one = (tmp / "one.wav").string(), two = (tmp / "two.wav").string();
  ASSERT_TRUE(pulse_test::make_bursts(one, 1) && pulse_test::make_bursts(two, 2));

  auto env = server.env();
  env["TMPDIR"] = tmp.path().string();
  RunnerDriver r({VR_IPC_RUNNER_PATH}, env);
  r.call(R"({"id":1,"cmd":"select_mic_device","args":{"deviceId":"vr_plug_mic"}})");
  r.send(pulse_test::detail::start_capture(2, "rec"));
  r.send(R"({"id":3,"cmd":"start_mic_capture","args":{"sessionId":"rec","onLevel":{"__channel":3},"confirmLive":true}})");
  ASSERT_TRUE(r.answer(2) && r.wait_for(R"("kind":"firstPacket")"));
  auto first = r.answer(3);
  ASSERT_TRUE(first && first->find(R"("kind":"recording")") != std::string::npos) << first.value_or("");
  std::this_thread::sleep_for(300ms);
  server.with_server("paplay --device=vr_speakers " + one);  // heard by the first capture

  // Unplugged: the capture loses its device; the front end stops it without taking
  // its result, and starts a new one once the device is back.
  ASSERT_TRUE(server.pactl("unload-module " + *plugged));
  std::this_thread::sleep_for(300ms);
  server.with_server("paplay --device=vr_speakers " + one);  // while unplugged: the tutor's only
  r.call(R"({"id":4,"cmd":"stop_mic_capture","args":{"sessionId":"rec","epoch":1}})");
  plugged = server.pactl("load-module " + mic_args);
  ASSERT_TRUE(plugged);
  auto second = r.call(
      R"({"id":5,"cmd":"start_mic_capture","args":{"sessionId":"rec","onLevel":{"__channel":5},"confirmLive":true}})");
  ASSERT_NE(second.find(R"("kind":"recording")"), std::string::npos) << second;
  std::this_thread::sleep_for(300ms);
  server.with_server("paplay --device=vr_speakers " + two);  // heard by the second capture

  r.send(pulse_test::detail::stop_capture(6, "rec"));
  r.send(R"({"id":7,"cmd":"stop_mic_capture","args":{"sessionId":"rec"}})");
  auto tab_stop = r.answer(6);
  ASSERT_TRUE(tab_stop);
  const std::string mic = pulse_test::settled_mic_resolution(r, "rec", 8);
  EXPECT_EQ(r.finish(), 0);
  server.pactl("unload-module " + *plugged);

  // What the front end uploads: the session's one microphone file.
  ASSERT_NE(mic.find(R"("disposition":{"kind":"kept")"), std::string::npos) << mic;
  const std::string path = field(mic, "path");
  EXPECT_EQ(path, (tmp / "velmoranth-recordings" / "rec-mic-1.webm").string());
  const double mic_secs = std::stod(field(mic, "duration_secs"));
  const double tab_secs = std::stod(field(*tab_stop, "durationSecs"));
  std::printf("microphone file %.3f s, tutor's %.3f s, load %.1f\n", mic_secs, tab_secs, pulse_test::load_average());
  EXPECT_NEAR(mic_secs, tab_secs, 0.3) << "as long as the session";

  const auto tab_track = pulse_test::decode_webm_opus((tmp / "rec-1-tab.webm").string());
  const auto mic_track = pulse_test::decode_webm_opus(path);
  ASSERT_TRUE(tab_track && mic_track);
  const auto heard_by_tutor = pulse_test::burst_onsets(*tab_track);
  const auto heard_by_mic = pulse_test::burst_onsets(*mic_track);
  ASSERT_EQ(heard_by_tutor.size(), 4u);
  // The microphone heard the first burst and the last two, not the one while unplugged.
  ASSERT_EQ(heard_by_mic.size(), 3u);
  const double expected[] = {heard_by_tutor[0], heard_by_tutor[2], heard_by_tutor[3]};
  for (size_t i = 0; i < 3; ++i) {
    const double offset = (heard_by_mic[i] - expected[i]) / 48.0;
    std::printf("burst %zu at %.3f s in the tutor's track, %+.1f ms in the microphone's\n", i,
                expected[i] / 48000.0, offset);
    EXPECT_NEAR(offset, 0.0, 30.0);
  }
}

// A microphone muted when the session started and unmuted later starts its capture
// then: its file still begins at the session's start.
TEST(MicRecovery, AMicrophoneStartedLateBeginsItsFileAtTheSessionsStart) {
  VR_REQUIRE_PULSE();
  pulse_test::PrivatePulseServer server("recover");
  ASSERT_TRUE(server.ok());
  testing_support::TempFolder tmp;
  ASSERT_FALSE(server.load("module-remap-source master=vr_speakers.monitor source_name=vr_late_mic format=s16le "
                           "channels=1 rate=48000 source_properties=device.description=LateMicrophone")
                   .empty());
  const std::string burst = (tmp / "burst.wav").string();
  ASSERT_TRUE(pulse_test::make_bursts(burst, 1));
  auto env = server.env();
  env["TMPDIR"] = tmp.path().string();
  RunnerDriver r({VR_IPC_RUNNER_PATH}, env);
  r.call(R"({"id":1,"cmd":"select_mic_device","args":{"deviceId":"vr_late_mic"}})");
  r.send(pulse_test::detail::start_capture(2, "late"));
  ASSERT_TRUE(r.answer(2) && r.wait_for(R"("kind":"firstPacket")"));
  std::this_thread::sleep_for(1200ms);  // muted: no microphone capture yet
  auto started = r.call(
      R"({"id":3,"cmd":"start_mic_capture","args":{"sessionId":"late","onLevel":{"__channel":3},"confirmLive":true}})");
  ASSERT_NE(started.find(R"("kind":"recording")"), std::string::npos) << started;
  std::this_thread::sleep_for(200ms);
  server.with_server("paplay --device=vr_speakers " + burst);
  r.send(pulse_test::detail::stop_capture(4, "late"));
  r.send(R"({"id":5,"cmd":"stop_mic_capture","args":{"sessionId":"late"}})");
  auto tab_stop = r.answer(4);
  ASSERT_TRUE(tab_stop);
  const std::string mic = pulse_test::settled_mic_resolution(r, "late", 6);
  EXPECT_EQ(r.finish(), 0);
  ASSERT_NE(mic.find(R"("disposition":{"kind":"kept")"), std::string::npos) << mic;
  const double mic_secs = std::stod(field(mic, "duration_secs"));
  const double tab_secs = std::stod(field(*tab_stop, "durationSecs"));
  std::printf("microphone file %.3f s, tutor's %.3f s\n", mic_secs, tab_secs);
  EXPECT_NEAR(mic_secs, tab_secs, 0.3);
  const auto tab_track = pulse_test::decode_webm_opus((tmp / "late-1-tab.webm").string());
  const auto mic_track = pulse_test::decode_webm_opus(field(mic, "path"));
  ASSERT_TRUE(tab_track && mic_track);
  const auto a = pulse_test::burst_onsets(*tab_track), b = pulse_test::burst_onsets(*mic_track);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  std::printf("burst at %.3f s in the tutor's track, %+.1f ms in the microphone's\n", a[0] / 48000.0,
              (b[0] - a[0]) / 48.0);
  EXPECT_NEAR((b[0] - a[0]) / 48.0, 0.0, 30.0);
}

}  // namespace
}  // namespace vr
