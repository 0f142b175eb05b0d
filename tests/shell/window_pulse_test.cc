// A per-call channel through the window: the microphone level monitor on the private
// PulseAudio server of the "pulse" fixture sends its levels to the page's channel.
#include <fstream>

#include "shell/window_fixture.h"

namespace {

using namespace vr::testing_support;

class WindowPulseTest : public WindowTest {
 protected:
  std::map<std::string, std::string> extra_env() const override {
    std::map<std::string, std::string> env;
    const char* state = std::getenv("VR_PULSE_STATE");
    std::ifstream in(std::string(state ? state : "") + "/env");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PULSE_SERVER=", 0) == 0) env["PULSE_SERVER"] = line.substr(13);
    }
    EXPECT_FALSE(env.empty()) << "no PulseAudio server from the fixture";
    return env;
  }
};

TEST_F(WindowPulseTest, ChannelMessagesAndEventsReachThePageInOrder) {
  start_program();
  auto r = wd_->execute_async(R"(
    const seen = [];
    const onLevel = vt.channel((m) => seen.push(m));
    vt.invoke("start_mic_monitor", {deviceId: null, onLevel}).then(() => {
      const wait = () => {
        if (seen.length < 3) return setTimeout(wait, 20);
        vt.invoke("stop_mic_monitor").then(() => vt.invoke("plugin:event|emit", {event: "after-levels", payload: seen.length}))
          .then(() => vt.invoke("main_thread_barrier"))
          .then(() => {
            const after = vtEvents.filter((e) => e.event === "after-levels").map((e) => e.payload);
            done([seen.slice(0, 3).map((m) => m.stream), after.length, after[0] <= seen.length]);
          });
      };
      wait();
    }, (e) => done(["start failed", e]));
  )");
  ASSERT_TRUE(r) << wd_->last_error() << "\n" << text_of(log_path());
  EXPECT_EQ(vr::messages::to_json(*r), R"([["mic","mic","mic"],1,true])") << text_of(log_path());
}

}  // namespace
