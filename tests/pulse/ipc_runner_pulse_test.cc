// list_mic_devices through the headless ipc-runner against the test server.
#include <gtest/gtest.h>

#include <string>

#include "pulse/pulse_env.h"

namespace vr {
namespace {

// Each test pipes one JSON request through a shell into a new runner process and checks the reply
// it prints, which carries the request's id.
TEST(IpcRunnerPulse, ListMicDevicesShowsTheVirtualMicrophoneAsDefaultAndNoMonitor) {
  VR_REQUIRE_PULSE();
  auto out = pulse_test::run(std::string("echo '{\"id\":1,\"cmd\":\"list_mic_devices\"}' | ") + VR_IPC_RUNNER_PATH);
  ASSERT_TRUE(out.has_value());
  // Two monitors exist on the server (vr_speakers.monitor, vr_mic_feed.monitor); neither is listed.
  EXPECT_EQ(*out, R"({"id":1,"ok":true,"value":[{"id":"vr_virtual_mic","name":"VirtualMicrophone","is_default":true}]})");
}

TEST(IpcRunnerPulse, SelectMicDeviceFindsTheListedId) {
  VR_REQUIRE_PULSE();
  // No listing comes first in this process, so the id must be accepted without one.
  auto out = pulse_test::run(
      std::string("echo '{\"id\":2,\"cmd\":\"select_mic_device\",\"args\":{\"deviceId\":\"vr_virtual_mic\"}}' | ") +
      VR_IPC_RUNNER_PATH);
  ASSERT_TRUE(out.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the value open.
  EXPECT_EQ(out->rfind(R"({"id":2,"ok":true)", 0), 0u) << *out;
}

TEST(IpcRunnerPulse, NoServerFailsTheListing) {
  VR_REQUIRE_PULSE();
  // Set after the pipe, the variable reaches the runner alone, and no socket exists at that path.
  auto out = pulse_test::run(std::string("echo '{\"id\":3,\"cmd\":\"list_mic_devices\"}' | PULSE_SERVER=unix:/nonexistent/vr ") +
                             VR_IPC_RUNNER_PATH);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"id":3,"ok":false,"error":"Failed to enumerate input devices: PulseAudio: cannot connect to the sound server: Connection refused"})");
}

}  // namespace
}  // namespace vr
