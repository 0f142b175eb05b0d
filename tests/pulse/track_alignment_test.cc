// The same sound starts at the same place in the tutor's and the microphone's tracks,
// whatever the microphone's rate: both captures through the runner on a private test
// server, the microphone hearing the tutor's output at once (track_alignment.h).
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/temp_folder.h"
#include "pulse/pulse_env.h"
#include "pulse/track_alignment.h"

namespace vr {
namespace {

TEST(TrackAlignment, TheSameSoundStartsTogetherInBothTracksAtEveryMicrophoneRate) {
  VR_REQUIRE_PULSE();
  pulse_test::PrivatePulseServer server("align");
  ASSERT_TRUE(server.ok());
  for (unsigned rate : pulse_test::microphone_rates()) {
    SCOPED_TRACE(rate);
    testing_support::TempFolder tmp;
    const auto m = pulse_test::measure_track_offsets(server, tmp.path(), VR_IPC_RUNNER_PATH, rate);
    ASSERT_TRUE(m.failure.empty()) << m.failure;
    std::printf("microphone at %u Hz: offset %+.1f ms (bursts:", rate, m.median());
    for (double o : m.offsets_ms) std::printf(" %+.1f", o);
    std::printf("), load %.1f\n", pulse_test::load_average());
    // The goal on a quiet machine, which holds on a busy one too: each track is placed
    // by its stream's own timing, not by when a callback ran (`make bench` prints the
    // figures over more recordings).
    EXPECT_LE(m.largest(), 10.0);
  }
}

}  // namespace
}  // namespace vr
