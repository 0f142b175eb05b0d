// delete_session_files through the runner while the session's microphone recording is
// live: the capture lifecycle deletes that file itself and confirms it, the rest go by
// name. Needs the private PulseAudio test server (label pulse).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/temp_folder.h"
#include "pulse/pulse_env.h"
#include "tests/account/runner_driver.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using testing_support::RunnerDriver;

TEST(DeleteLiveMicRecordingTest, TheLifecycleDeletesTheLiveRecordingAndConfirmsIt) {
  VR_REQUIRE_PULSE();
  testing_support::TempFolder root;
  const fs::path tmp = root / "tmp";
  const fs::path recordings = tmp / "velmoranth-recordings";
  fs::create_directories(recordings);
  ::chmod(tmp.c_str(), 0700);
  ::chmod(recordings.c_str(), 0700);
  testing_support::write_text(tmp / "s1-1-tab.webm", "tab");
  // Same session and folder as the live recording, but no capture owns this file, so it has to be
  // found by its name.
  testing_support::write_text(recordings / "s1-mic-7.webm", "an older microphone file");
  testing_support::write_text(recordings / "s2-mic-1.webm", "another session");

  RunnerDriver runner({VR_IPC_RUNNER_PATH}, {{"TMPDIR", tmp.string()}});
  runner.send(R"({"id":1,"cmd":"start_mic_capture","args":{"sessionId":"s1","onLevel":{"__channel":1}}})");
  auto started = runner.answer(1);
  ASSERT_TRUE(started);
  // Only the start of the answer is compared, since the value that follows describes the capture
  // that was just started.
  ASSERT_EQ(started->rfind(R"({"id":1,"ok":true)", 0), 0u) << *started;
  std::vector<std::string> live;
  for (const auto& e : fs::directory_iterator(recordings)) live.push_back(e.path().filename());
  // Two files were written above, so the third is the live one. Without this check the test could
  // pass although no live recording ever existed to be deleted.
  ASSERT_EQ(live.size(), 3u) << "the live recording's file exists";

  runner.send(R"({"id":2,"cmd":"delete_session_files","args":{"sessionId":"s1"}})");
  EXPECT_EQ(runner.answer(2), R"({"id":2,"ok":true,"value":null})");
  std::vector<std::string> left;
  // The iterator does not descend into subfolders, so each folder is scanned by itself. While tmp
  // is scanned, the extension test passes over the recordings folder, which has no extension.
  for (const auto& dir : {tmp, recordings}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".webm") left.push_back(e.path().filename());
    }
  }
  // Exactly one name may remain, so the unspecified order of directory entries does not matter.
  EXPECT_EQ(left, std::vector<std::string>{"s2-mic-1.webm"});
  EXPECT_EQ(runner.finish(), 0) << runner.stderr_text();
}

}  // namespace
}  // namespace vr
