// Runs the built ipc-runner binary through pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

// A request whose arguments hold a long array of `values` zeros, as one line.
std::string long_array_request(int id, size_t values) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"select_mic_device","args":{"deviceId":"x","pad":[0)";
  std::string rest(2 * (values - 1), '0');
  for (size_t i = 0; i < rest.size(); i += 2) rest[i] = ',';
  return line + rest + "]}}";
}

// A line over the message limit is refused before it is parsed, with a clear error,
// and the runner goes on with the next line; memory stays bounded by the limit, not
// by the input. Peaks are compared with a run of small lines in the same test.
TEST(IpcRunnerTest, AMessageOverTheLimitIsRefusedInBoundedMemory) {
  const std::string next = "\n" R"({"id":2,"cmd":"open_screen_recording_settings"})" "\n";
  RunResult small = run_runner(R"({"id":1,"cmd":"open_screen_recording_settings"})" + next);
  ASSERT_EQ(small.exit_code, 0);

  // A 50 MB line, written 1 MB at a time.
  std::string zeros;
  for (int i = 0; i < 10; ++i) zeros += ",0";
  while (zeros.size() < (size_t{1} << 20)) zeros += zeros;  // 1 MB of ",0"
  int pieces = 0;
  RunResult huge = vr::testing_support::run_runner_fed([&](std::string& piece) {
    if (pieces == 52) return false;
    if (pieces == 0) piece = R"({"id":1,"cmd":"select_mic_device","args":{"deviceId":"x","pad":[0)";
    if (pieces > 0 && pieces < 51) piece = zeros;
    if (pieces == 51) piece = "]}}" + next;
    ++pieces;
    return true;
  });
  EXPECT_EQ(huge.exit_code, 0);
  ASSERT_EQ(huge.out_lines.size(), 2u);
  EXPECT_EQ(huge.out_lines[0], R"({"id":null,"ok":false,"error":"message too large: more than 1048576 bytes"})");
  EXPECT_EQ(huge.out_lines[1], R"({"id":2,"ok":true,"value":null})");
  EXPECT_LT(huge.peak_kb - small.peak_kb, 16 * 1024) << "peak " << huge.peak_kb << " KB against " << small.peak_kb;

  // Just under the limit the line is read; its arguments are moved into the call, not
  // copied, and the value held stays a small multiple of the text.
  const std::string under = long_array_request(1, 500'000);
  ASSERT_LT(under.size(), size_t{1} << 20);
  RunResult largest = run_runner(under + next);
  ASSERT_EQ(largest.out_lines.size(), 2u);
  EXPECT_EQ(largest.out_lines[0].find("message too large"), std::string::npos) << largest.out_lines[0];
  // (A ratio, as the sanitizers' shadow memory multiplies both.)
  EXPECT_LT(largest.peak_kb, small.peak_kb * 10) << "peak " << largest.peak_kb << " KB";
  std::printf("runner peak: small lines %ld KB, 50 MB line %ld KB, 1 MB line %ld KB\n", small.peak_kb, huge.peak_kb,
              largest.peak_kb);
}

// "Open Settings" starts the desktop's sound settings (found on PATH) and waits for
// its exit status off the dispatching thread: a settings program that fails is
// reported, one that stays (the settings window) counts as opened, and the commands
// sent after it are answered first either way.
TEST(IpcRunnerTest, OpenMicSettingsReportsAFailingSettingsProgramAndHoldsUpNoOtherCommand) {
  struct Case {
    std::string label;
    std::string after_start;  // the fake settings program's body after it has started
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"fails", "exit 3", R"({"id":1,"ok":false,"error":"Failed to open Settings: pavucontrol exited with status 3"})"},
      {"stays", "read -t 5 x <&3", R"({"id":1,"ok":true,"value":null})"},
  };
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/vr-runner-settings-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string script = dir + "/pavucontrol", fifo = dir + "/release", done = dir + "/done";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
      // It lets go of our standard error at once, as a program started in the
      // background would; the test reads that pipe to its end.
      std::ofstream(script) << "#!/bin/bash\nexec 2>/dev/null\nexec 3<>'" << fifo << "'\ntrap \"/usr/bin/touch '" << done
                            << "'\" EXIT\n" << c.after_start << "\n";
    }
    chmod(script.c_str(), 0700);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    RunResult r = vr::testing_support::run_runner_with(
        R"({"id":1,"cmd":"open_mic_settings"})" "\n" R"({"id":2,"cmd":"open_screen_recording_settings"})" "\n", {});
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    const bool ended_before_answers = access(done.c_str(), F_OK) == 0;
    // Release the program and let it finish before cleaning up.
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
    for (int i = 0; i < 500 && access(done.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string& f : {script, fifo, done}) unlink(f.c_str());
    rmdir(dir.c_str());

    EXPECT_EQ(ended_before_answers, c.label == "fails") << c.label;
    EXPECT_EQ(r.exit_code, 0) << c.label;
    EXPECT_EQ(r.out_lines, (std::vector<std::string>{R"({"id":2,"ok":true,"value":null})", c.answer})) << c.label;
  }
}

}  // namespace
