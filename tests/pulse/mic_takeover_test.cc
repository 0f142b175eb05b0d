// The microphone's track across takeovers: the user picks another microphone while
// the session records, and a new capture on it takes over the session's one file.
// Every microphone hears the tutor's output (a remap of its monitor), so a burst
// played into the output lands in both tracks at once. The file the session's answer
// names (the one that is uploaded) must hold every burst that reached a live capture,
// each where the tutor's track has it, and none twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "messages/json.h"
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
using pulse_test::contains;
using pulse_test::PrivatePulseServer;

// A session on a private server: the tutor's output `vr_out` (the default), paced by a
// 1 ms listener on its monitor (see AlignmentDevices), and microphones over that
// monitor at rates and channel counts of their own.
struct TakeoverRig {
  PrivatePulseServer& server;
  pulse_test::SessionRunner r;
  std::string burst;
  // Whether each burst played reached a live microphone capture.
  std::vector<bool> heard;

  explicit TakeoverRig(PrivatePulseServer& s) : server(s), r(s) {
    server.load("module-null-sink sink_name=vr_out norewinds=1 rate=48000");
    server.load("module-null-sink sink_name=vr_out_pace norewinds=1");
    server.load("module-loopback source=vr_out.monitor sink=vr_out_pace latency_msec=1 source_dont_move=1 "
                "sink_dont_move=1");
    EXPECT_TRUE(server.pactl("set-default-sink vr_out"));
    burst = (r.tmp / "burst.wav").string();
    EXPECT_TRUE(pulse_test::make_bursts(burst, 1));
  }
  // A microphone `name` over the output's monitor; the module's index.
  std::string add_mic(const std::string& name, unsigned rate, unsigned channels) {
    return server.load("module-remap-source master=vr_out.monitor source_name=" + name +
                       " format=s16le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                       " source_properties=device.description=" + name);
  }
  void play(bool reaches_mic) {
    server.with_server("paplay --device=vr_out " + burst);
    heard.push_back(reaches_mic);
  }
  std::string start_mic() {
    return r.call("start_mic_capture", R"({"sessionId":"g1","onLevel":{"__channel":3},"confirmLive":true})");
  }
  // The front end's recovery: the old capture is stopped without its result, the
  // picked device selected, a new capture started. While the earlier recordings are
  // still being finished (a busy machine takes longer) the recorder refuses a start as
  // busy, and the user, shown so, picks again: so does this, for up to 5 s.
  std::string recover_on(const std::string& device) {
    r.call("stop_mic_capture", R"({"sessionId":"g1"})");
    EXPECT_TRUE(contains(r.call("select_mic_device", R"({"deviceId":")" + device + "\"}"), R"("ok":true)"));
    std::string answer = start_mic();
    for (int i = 0; i < 25 && contains(answer, R"("reason":"constructionBusy")"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      answer = start_mic();
    }
    return answer;
  }
  // The newest microphone file of the session: the one the last start made (a start
  // refused while earlier recordings were finished may have taken a number too).
  std::string newest_mic_file() const {
    int newest = -1;
    for (const auto& e : std::filesystem::directory_iterator(r.tmp / "velmoranth-recordings")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("g1-mic-", 0) == 0 && name.size() > 12 && name.substr(name.size() - 5) == ".webm") {
        newest = std::max(newest, std::atoi(name.c_str() + 7));
      }
    }
    return "g1-mic-" + std::to_string(newest) + ".webm";
  }
  // Stops both, then checks the file the session's answer names against the tutor's.
  void stop_and_check() {
    const std::string expected_file = newest_mic_file();
    r.stop_tutor();
    r.call("stop_mic_capture", R"({"sessionId":"g1"})");
    const std::string mic = r.mic_settled();
    EXPECT_EQ(r.driver->finish(), 0);
    ASSERT_TRUE(contains(mic, R"("disposition":{"kind":"kept")")) << mic;
    const std::string path = field(mic, "path");
    EXPECT_EQ(path, (r.tmp / "velmoranth-recordings" / expected_file).string());
    const auto tab_track = pulse_test::decode_webm_opus(r.tutor_path());
    const auto mic_track = pulse_test::decode_webm_opus(path);
    ASSERT_TRUE(tab_track && mic_track);
    const auto in_tutor = pulse_test::burst_onsets(*tab_track);
    const auto in_mic = pulse_test::burst_onsets(*mic_track);
    std::printf("tutor: %s\nmicrophone: %s\nanswer: %s\n", pulse_test::describe_track(*tab_track, in_tutor).c_str(),
                pulse_test::describe_track(*mic_track, in_mic).c_str(), mic.c_str());
    ASSERT_EQ(in_tutor.size(), heard.size());
    std::vector<double> expected;
    for (size_t i = 0; i < heard.size(); ++i) {
      if (heard[i]) expected.push_back(in_tutor[i]);
    }
    ASSERT_EQ(in_mic.size(), expected.size()) << "every burst a live microphone heard, once";
    for (size_t i = 0; i < expected.size(); ++i) {
      const double offset = (in_mic[i] - expected[i]) / 48.0;
      std::printf("burst at %.3f s: %+.1f ms in the microphone's track\n", expected[i] / 48000.0, offset);
      EXPECT_NEAR(offset, 0.0, 20.0) << "burst at " << expected[i] / 48000.0 << " s";
    }
    EXPECT_NEAR(mic_track->size() / 48000.0, tab_track->size() / 48000.0, 0.3) << "as long as the session";
  }
};

struct Takeover : ::testing::Test {
  void SetUp() override { VR_REQUIRE_PULSE(); }
};

// The user picks one microphone after another while the session records (each pick
// stops the capture and starts one on the picked device at once, as the front end's
// recovery does): each new recording opens its file with the one before it, and its
// own audio must begin where it was captured, not after everything the copied file
// decodes to (its codec's delay and the padding of its last frame), or each takeover
// moves the rest of the session later by that much. Between the bursts the devices
// hear digital silence, as a virtual device does, or a faint noise, as every real
// microphone does.
TEST_F(Takeover, EachPickOfAnotherMicrophoneKeepsTheTrackOnWallTime) {
  for (const bool noise_floor : {false, true}) {
    SCOPED_TRACE(noise_floor ? "a noise floor" : "digital silence");
    PrivatePulseServer server("recover");
    ASSERT_TRUE(server.ok());
    TakeoverRig rig(server);
    rig.add_mic("vr_mic_a", 16000, 1);
    rig.add_mic("vr_mic_b", 44100, 2);
    rig.add_mic("vr_mic_c", 22050, 3);
    std::thread room;
    if (noise_floor) {
      const std::string noise = (rig.r.tmp / "noise.wav").string();
      ASSERT_TRUE(pulse_test::run("sox -n -r 48000 -c 1 -b 16 " + noise + " synth 5 whitenoise vol 0.01"));
      room = std::thread([&server, noise] { server.with_server("paplay --device=vr_out " + noise); });
    }
    ASSERT_TRUE(contains(rig.r.call("select_mic_device", R"({"deviceId":"vr_mic_a"})"), R"("ok":true)"));
    ASSERT_TRUE(contains(rig.r.start_tutor(), R"("kind":"waiting")"));
    ASSERT_TRUE(contains(rig.start_mic(), R"("kind":"recording")"));
    ASSERT_TRUE(rig.r.driver->wait_for(R"("kind":"firstPacket")"));
    std::this_thread::sleep_for(300ms);
    rig.play(true);
    for (const char* device : {"vr_mic_b", "vr_mic_c", "vr_mic_a", "vr_mic_b"}) {
      const std::string answer = rig.recover_on(device);
      EXPECT_TRUE(contains(answer, R"("kind":"recording")")) << device << ": " << answer;
      std::this_thread::sleep_for(100ms);
      rig.play(true);
    }
    rig.stop_and_check();
    if (room.joinable()) room.join();
  }
}

}  // namespace
}  // namespace vr
