// What closing the window during a recording runs (app::stop_unfinished_captures), over
// the microphone's controller alone.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/services.h"
#include "messages/json.h"
#include "mic/controller.h"
#include "mic/lifecycle_support.h"

namespace vr::mic {
namespace {

using namespace testing;
using messages::MicStartResult;
using messages::to_json;

struct CloseWithAStartBeingBuilt : LifecycleFixture {};

// The window closes while a microphone start is still building its recording: the
// close counts it as unfinished, waits for it to go live, stops it and returns once its
// file is settled; no start begins after it.
TEST_F(CloseWithAStartBeingBuilt, TheStartIsStoppedAndSettledBeforeTheCloseReturns) {
  LifecyclePolicy p = test_policy();
  p.lease_wait_ms = 2'000;
  lifecycle = make(p);
  spawner->refuse("mic-attach-worker");  // attached inline: a start is live at once
  app::Services services;
  services.capture_controller = std::make_shared<CaptureController>(lifecycle);
  CaptureController& controller = *services.capture_controller;

  auto script = std::make_shared<StreamScript>();
  std::promise<void> building;
  std::promise<void> go;
  std::shared_future<void> may_go = go.get_future().share();
  auto feed = std::make_shared<MicCaptureFeed>(false);
  std::optional<MicStartResult> started;
  std::thread starter([&] {
    started = controller.start_recording("s", stream_builder(script, [&] {
                                           building.set_value();
                                           may_go.wait();
                                         }),
                                         encoder::recording_encoder_config(), feed);
  });
  building.get_future().wait();
  EXPECT_TRUE(app::has_unfinished_captures(services)) << "the close must not end the program at once";
  std::atomic<bool> closing{false};
  std::thread closer([&] {
    closing = true;
    app::stop_unfinished_captures(services);
  });
  // Mostly the close is already waiting when the start goes live; either order must hold.
  ASSERT_TRUE(eventually([&] { return closing.load(); }));
  go.set_value();
  starter.join();
  closer.join();
  ASSERT_TRUE(started && std::holds_alternative<MicStartResult::Recording>(started->value)) << to_json(*started);
  EXPECT_FALSE(app::has_unfinished_captures(services));
  EXPECT_FALSE(controller.has_live_capture());
  const auto resolution = controller.get_session_resolution("s");
  EXPECT_FALSE(std::holds_alternative<messages::ArtifactDisposition::Provisional>(resolution.disposition.value))
      << "settled before the close returns: " << to_json(resolution);
  EXPECT_EQ(to_json(controller.start_recording("t", stream_builder(script), encoder::recording_encoder_config(),
                                               std::make_shared<MicCaptureFeed>(false))),
            R"({"kind":"refused","reason":"constructionBusy"})")
      << "no start once the close has begun";
}

}  // namespace
}  // namespace vr::mic
