// A disk that fills during a recording: both tracks go on to their stop, close, pass
// the read-back and keep what was recorded. The headless runner records both devices of
// a private server into a small file system of its own, which a file then fills.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "fixtures/small_disk.h"
#include "pulse/private_server.h"
#include "pulse/pulse_env.h"
#include "pulse/tone.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::contains;
using pulse_test::PrivatePulseServer;
using Clock = std::chrono::steady_clock;

struct FullDisk : ::testing::Test {
  void SetUp() override { VR_REQUIRE_PULSE(); }
};

TEST_F(FullDisk, ADiskThatFillsDuringARecordingKeepsBothTracks) {
  // Declared before the server and the runner, so it is destroyed after them: the runner records
  // under its root.
  testing_support::SmallDisk disk(4096);
  VR_REQUIRE_SMALL_DISK(disk);
  PrivatePulseServer server("disk");
  ASSERT_TRUE(server.ok());
  server.load("module-null-sink sink_name=vr_out norewinds=1 rate=48000");
  ASSERT_TRUE(server.pactl("set-default-sink vr_out"));
  pulse_test::SessionRunner r(server, disk.root());
  const auto started = r.start_both();
  // Read once both starts have answered, so the times measured from here leave out the time spent
  // starting.
  const auto began = Clock::now();
  // Both devices start together, so the tutor's first packet may or may not have arrived by the
  // time its start answers; either state will do.
  ASSERT_TRUE(contains(started.tutor, R"("kind":"waiting")") || contains(started.tutor, R"("kind":"recording")"))
      << started.tutor;
  ASSERT_TRUE(contains(started.mic, R"("kind":"recording")")) << started.mic;
  ASSERT_TRUE(r.driver->wait_for(R"("kind":"firstPacket")"));
  std::this_thread::sleep_until(began + 1s);
  // One tone for each track: the tutor records vr_out, and the microphone hears vr_mic_feed.
  pulse_test::play_tone(server, "vr_out", 48000, 2);
  pulse_test::play_tone(server, "vr_mic_feed", 48000, 2);
  const double played_by = pulse_test::seconds(Clock::now() - began);
  // Filled only after both tones, so the 1.5 s recorded next has to get by without free space.
  ASSERT_TRUE(disk.fill());
  std::this_thread::sleep_for(1500ms);
  // Taken before the first stop call, so neither track may be much shorter than this.
  const double stopped_at = pulse_test::seconds(Clock::now() - began);

  const std::string tutor = r.stop_tutor();
  EXPECT_TRUE(contains(tutor, R"("probe":{"kind":"valid")")) << tutor;
  r.stop_mic();
  const std::string mic = r.mic_settled();
  EXPECT_TRUE(contains(mic, R"("disposition":{"kind":"kept")")) << mic;
  for (const auto& [label, path] : {std::pair{"tutor", r.tutor_path()}, std::pair{"microphone", r.mic_path()}}) {
    const auto track = pulse_test::decode_webm_opus(path);
    ASSERT_TRUE(track) << label << ": the track does not decode";
    const double length = track->size() / 48000.0;
    const auto tone = pulse_test::onset(*track, 0.5);
    std::printf("%s: %.3f s for %.3f s of recording; tone at %.3f s (played by %.3f s)\n", label, length, stopped_at,
                tone.value_or(-1.0), played_by);
    // This catches a track cut off when the disk filled: stopped at 4.0 s, it must last at least
    // 3.7 s, while one ending at the fill would have about 2.5 s.
    EXPECT_GE(length, stopped_at - 0.3) << label;
    // Fatal, because the next check dereferences the onset.
    ASSERT_TRUE(tone) << label << ": the tone played before the disk filled is in the track";
    EXPECT_LE(*tone, played_by) << label;
  }
  EXPECT_EQ(r.driver->finish(), 0);
}

}  // namespace
}  // namespace vr
