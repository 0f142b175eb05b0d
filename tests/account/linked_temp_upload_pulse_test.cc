// A temporary folder reached through a link (TMPDIR below a linked folder, as a home
// folder that is a link to another disk gives): both recordings of a session, made
// through the runner, are uploaded from the paths the captures reported, and deleted
// afterwards. Needs the private PulseAudio test server (label pulse).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/fake_service.h"
#include "messages/json.h"
#include "platform/temp_folder.h"
#include "pulse/pulse_env.h"
#include "tests/account/runner_driver.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeService;
using testing_support::read_text;
using testing_support::RunnerDriver;
using testing_support::write_text;

// The text value of `key` in the JSON object `line`, searched depth first.
std::optional<std::string> string_at(const messages::Json& v, const std::string& key) {
  if (v.is_object()) {
    for (const auto& [k, m] : v.members()) {
      if (k == key && m.is_string()) return m.as_string();
      if (auto found = string_at(m, key)) return found;
    }
  }
  return std::nullopt;
}

TEST(LinkedTempFolderUpload, RecordingsMadeThroughALinkedTempFolderAreUploaded) {
  VR_REQUIRE_PULSE();
  testing_support::TempFolder root;
  FakeService service;
  service.accept_token("vlmr_plain");
  const fs::path real = root / "disk", linked = root / "home";
  fs::create_directories(real / "tmp");
  fs::create_directories(root / "data" / "com.velmoranth.recorder");
  ::chmod((real / "tmp").c_str(), 0700);
  fs::create_directory_symlink(real, linked);
  write_text(root / "data" / "com.velmoranth.recorder" / "credentials.json",
             R"({"token":"vlmr_plain","user":{"id":"u","name":null,"email":"e@x","image":null}})");

  RunnerDriver runner({VR_IPC_RUNNER_PATH}, {{"HOME", root.path().string()},
                                             {"XDG_DATA_HOME", (root / "data").string()},
                                             {"TMPDIR", (linked / "tmp").string()},
                                             {"VELMORANTH_API_URL", service.base_url()},
                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}});
  auto started = runner.call(
      R"({"id":1,"cmd":"start_capture","args":{"captureRequestId":"req-1","sessionId":"s1","onLevel":{"__channel":1},"onTruth":{"__channel":2}}})");
  ASSERT_NE(started.find(R"("kind":"waiting")"), std::string::npos) << started;
  started = runner.call(R"({"id":2,"cmd":"start_mic_capture","args":{"sessionId":"s1","onLevel":{"__channel":3},"confirmLive":true}})");
  ASSERT_NE(started.find(R"("kind":"recording")"), std::string::npos) << started;
  ASSERT_TRUE(runner.wait_for(R"("kind":"firstPacket")"));
  std::this_thread::sleep_for(1s);

  const std::string tab_stop =
      runner.call(R"({"id":3,"cmd":"stop_capture","args":{"args":{"captureRequestId":"req-1","epoch":1}}})");
  ASSERT_NE(tab_stop.find(R"("disposition":"clean")"), std::string::npos) << tab_stop;
  runner.call(R"({"id":4,"cmd":"stop_mic_capture","args":{"sessionId":"s1","epoch":1}})");
  std::string mic_stop;
  for (int id = 5; id < 400; ++id) {
    mic_stop = runner.call(R"({"id":)" + std::to_string(id) +
                           R"(,"cmd":"get_mic_capture_resolution","args":{"sessionId":"s1"}})");
    if (mic_stop.find("provisional") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(mic_stop.find(R"("kind":"kept")"), std::string::npos) << mic_stop;
  const auto tab_json = messages::parse_json(tab_stop), mic_json = messages::parse_json(mic_stop);
  ASSERT_TRUE(tab_json.ok() && mic_json.ok());
  const auto tab_path = string_at(*tab_json, "path"), mic_path = string_at(*mic_json, "path");
  ASSERT_TRUE(tab_path && mic_path) << tab_stop << "\n" << mic_stop;

  // The paths as the captures reported them, as the window passes them on.
  const std::string upload = runner.call(R"({"id":500,"cmd":"start_upload","args":{"sessionId":"s1","tabPath":")" +
                                         *tab_path + R"(","micPath":")" + *mic_path + R"("}})");
  EXPECT_EQ(upload,
            R"({"id":500,"ok":true,"value":{"tab_r2_key":"sessions/s1/tab-1.webm","mic_r2_key":"sessions/s1/mic-2.webm"}})")
      << runner.stderr_text();
  EXPECT_TRUE(service.object("sessions/s1/tab-1.webm") == read_text(*tab_path)) << "the tab file went up whole";
  EXPECT_TRUE(service.object("sessions/s1/mic-2.webm") == read_text(*mic_path)) << "the mic file went up whole";
  // And both go when the session's files are deleted.
  EXPECT_EQ(runner.call(R"({"id":501,"cmd":"delete_session_files","args":{"sessionId":"s1"}})"),
            R"({"id":501,"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(*tab_path));
  EXPECT_FALSE(fs::exists(*mic_path));
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace vr
