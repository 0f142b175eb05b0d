// What closing the window during a recording runs (app::stop_unfinished_captures), over
// the system-audio state alone.
#include <gtest/gtest.h>

#include "app/services.h"
#include "audio/audio_fixture.h"
#include "audio/registry.h"

namespace vr::audio {
namespace {

using messages::StartRejectReason;
using testing::Harness;

// A system-audio start that reaches its admission once the close has looked at the
// registry would run unseen until the program ends, its file never finalized: it is
// refused, as a busy slot is.
TEST(CloseSystemAudio, NoCaptureIsAdmittedOnceTheCloseHasLooked) {
  Harness h;
  app::Services services;
  services.audio_state = h.state;
  EXPECT_FALSE(app::has_unfinished_captures(services));
  app::stop_unfinished_captures(services);
  ::testing::internal::CaptureStderr();
  auto late = admit_capture(h.state, "late", "s2");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(late.admitted());
  EXPECT_EQ(std::get<StartAdmission::Rejected>(late.value).reason, StartRejectReason::kBusy);
  EXPECT_FALSE(app::has_unfinished_captures(services));
}

}  // namespace
}  // namespace vr::audio
