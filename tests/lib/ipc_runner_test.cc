// Runs the built ipc-runner binary through pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "lib/runner_process.h"
#include "messages/json.h"

namespace {

using vr::messages::Json;
using vr::testing_support::answers_by_id;
using vr::testing_support::run_runner;
using vr::testing_support::RunResult;

TEST(IpcRunnerTest, AnswersCommandsRefusalsAndMalformedLines) {
  const std::string input =
      R"({"id":1,"cmd":"log_system_audio_diagnostic","args":{"event":{"event":"start_invoke_error","captureRequestId":"a/b"}}})"
      "\n"
      R"({"id":2,"cmd":"stop_capture","args":{"args":[]}})"
      "\n"
      "garbage, not json\n"
      "\n"
      R"({"id":3,"cmd":"List_mic_devices"})"
      "\n"
      R"({"id":4,"cmd":"start_mic_monitor","args":{"onLevel":5}})"
      "\n"
      R"([1,2])"
      "\n"
      R"({"id":5})"
      "\n"
      R"({"id":"six","cmd":"select_mic_device","args":{"deviceId":""}})"
      "\n"
      R"({"id":7,"cmd":"open_screen_recording_settings"})"
      "\n";
  RunResult r = run_runner(input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "VL_SYSTEM_AUDIO_CAPTURE event=start_invoke_error capture_request_id=redacted\n");
  std::vector<std::string> malformed;
  std::map<std::string, std::string> by_id;
  for (const auto& line : r.out_lines) {
    if (line.rfind(R"({"id":null,)", 0) == 0) {
      malformed.push_back(line);
    } else {
      auto v = vr::messages::parse_json(line);
      ASSERT_TRUE(v.ok()) << line;
      by_id[vr::messages::to_json(*v->find("id"))] = line;
    }
  }
  EXPECT_EQ(malformed, (std::vector<std::string>{
                           R"({"id":null,"ok":false,"error":"expected value at line 1 column 1"})",
                           R"({"id":null,"ok":false,"error":"invalid type: sequence, expected a request object"})",
                           R"({"id":null,"ok":false,"error":"missing field `cmd`"})",
                       }));
  EXPECT_EQ(by_id["1"], R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(by_id["2"],
            R"({"id":2,"ok":false,"error":"invalid args `args` for command `stop_capture`: invalid length 0, expected struct StopCaptureArgs with 2 elements"})");
  EXPECT_EQ(by_id["3"], R"({"id":3,"ok":false,"error":"Command List_mic_devices not found"})");
  EXPECT_EQ(by_id["4"],
            R"({"id":4,"ok":false,"error":"invalid args `onLevel` for command `start_mic_monitor`: invalid type: integer `5`, expected a channel reference"})");
  EXPECT_EQ(by_id["\"six\""], R"({"id":"six","ok":true,"value":null})");
  EXPECT_EQ(by_id["7"], R"({"id":7,"ok":true,"value":null})");
  EXPECT_EQ(r.out_lines.size(), 9u);
}

TEST(IpcRunnerTest, ConcurrentTasksAnswerOnceEachOnWholeLinesBeforeExit) {
  std::string input;
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) {
    // Task commands and inline diagnostic lines interleaved.
    if (i % 3 == 0) {
      input += R"({"id":)" + std::to_string(i) +
               R"(,"cmd":"log_system_audio_diagnostic","args":{"event":["cleanup_record_loaded","none"]}})" "\n";
    } else {
      input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_api_base"})" "\n";
    }
  }
  RunResult r = run_runner(input);
  EXPECT_EQ(r.exit_code, 0);
  auto by_id = answers_by_id(r);
  ASSERT_EQ(by_id.size(), size_t{kCalls});
  const char* api = ::getenv("VELMORANTH_API_URL");
  const std::string base = vr::messages::to_json(std::string(api ? api : vr::build_settings::kServiceOrigin));
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::to_string(i);
    const std::string expected = i % 3 == 0 ? R"({"id":)" + id + R"(,"ok":true,"value":null})"
                                            : R"({"id":)" + id + R"(,"ok":true,"value":)" + base + "}";
    EXPECT_EQ(by_id[id], expected);
  }
  std::istringstream err_lines(r.err);
  int lines = 0;
  for (std::string line; std::getline(err_lines, line); ++lines) {
    EXPECT_EQ(line, "VL_SYSTEM_AUDIO_CAPTURE event=cleanup_record_loaded status=none");
  }
  EXPECT_EQ(lines, kCalls / 3);
}

}  // namespace
