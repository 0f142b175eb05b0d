// A per-call channel through the window: the microphone level monitor on the private
// PulseAudio server of the "pulse" fixture sends its levels to the page's channel.
#include <fstream>
#include <thread>

#include "encoder/probe/probe.h"
#include "encoder/test_support.h"
#include "platform/clock.h"
#include "shell/window_fixture.h"

// Last: it brings Xlib's macros (Status, None, Success...).
#include "shell/x_window.h"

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

// Closing the window during a recording: the window goes at once, then both captures
// are stopped and their files finalized before the process ends. Both files stay in
// the temporary folder, read back whole, with the duration written into them (a file
// left unfinalized states a placeholder of 1 ms).
TEST_F(WindowPulseTest, ClosingTheWindowDuringARecordingFinalizesBothFilesBeforeTheEnd) {
  start_program();
  auto started = wd_->execute_async(R"(
    const onLevel = vt.channel(() => {});
    const onTruth = vt.channel(() => {});
    Promise.all([
      vt.invoke("start_capture", {captureRequestId: "close-r1", sessionId: "close1", onLevel, onTruth}),
      vt.invoke("start_mic_capture", {sessionId: "close1", onLevel: vt.channel(() => {}), confirmLive: true}),
    ]).then(([tab, mic]) => done([tab.kind, tab.epoch, mic.kind]), (e) => done(["failed", String(e)]));
  )");
  ASSERT_TRUE(started) << wd_->last_error() << "\n" << text_of(log_path());
  ASSERT_EQ(json(*started), R"(["waiting",1,"recording"])") << text_of(log_path());
  // About a second of both tracks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));

  const pid_t program = program_pid(driver_.pid());
  ASSERT_GT(program, 0);
  ASSERT_TRUE(close_program_window(x_->display(), program));
  // The window is gone from the screen before the captures have stopped.
  EXPECT_TRUE(wait_until([&] {
    auto w = mapped_windows_of(x_->display(), program);
    return w && w->empty();
  }));
  EXPECT_TRUE(wait_until([&] { return !alive(program); }, std::chrono::seconds(60))) << text_of(log_path());

  const std::filesystem::path files[] = {dir_ / "close1-1-tab.webm", dir_ / "velmoranth-recordings" / "close1-mic-0.webm"};
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    vr::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << text_of(log_path());
    vr::SystemMonotonicClock clock;
    const auto probe = vr::encoder::probe_artifact_handle(fd, clock.now() + std::chrono::seconds(30), clock);
    ASSERT_EQ(probe.kind, vr::messages::ProbeResult::Kind::kValid) << probe.detail;
    EXPECT_GT(probe.duration_secs, 0.5);
    const auto contents = vr::encoder::testing::read_webm(file);
    ASSERT_TRUE(contents.parsed) << contents.error;
    ASSERT_TRUE(contents.duration.has_value());
    EXPECT_NEAR(*contents.duration / 1000.0, probe.duration_secs, 0.02);
  }
}


// The close button during a recording: what the page had written to its storage just
// before is there at the next start.
TEST_F(WindowPulseTest, LocalStorageWrittenJustBeforeAClosingDuringARecordingSurvives) {
  start_program();
  auto started = wd_->execute_async(R"(
    vt.invoke("start_mic_capture", {sessionId: "keep1", onLevel: vt.channel(() => {}), confirmLive: true})
      .then((mic) => { localStorage.setItem("velmoranth:test", "kept"); done(mic.kind); }, (e) => done(String(e)));
  )");
  ASSERT_TRUE(started) << wd_->last_error();
  ASSERT_EQ(vr::messages::to_json(*started), R"("recording")") << text_of(log_path());
  const pid_t program = program_pid(driver_.pid());
  ASSERT_TRUE(close_program_window(x_->display(), program));
  ASSERT_TRUE(wait_until([&] { return !alive(program); }, std::chrono::seconds(60))) << text_of(log_path());
  wd_->end_session();

  start_program();
  auto got = wd_->execute("return localStorage.getItem('velmoranth:test');");
  ASSERT_TRUE(got) << wd_->last_error();
  EXPECT_EQ(vr::messages::to_json(*got), R"("kept")");
}


}  // namespace
