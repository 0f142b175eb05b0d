#pragma once
// Small helpers of the runner tests: a runner recording session "g1" from a private
// server, a tone played into one of its devices, and where the tone lands in a decoded
// 48 kHz track.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "platform/temp_folder.h"
#include "pulse/private_server.h"

namespace vr::pulse_test {

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The value of `key` in a flat JSON text: a string's characters, or a number's or a
// literal's text ("" when the key is not there).
inline std::string field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 3;
  if (json[from] == '"') {
    const auto end = json.find('"', from + 1);
    return json.substr(from + 1, end - from - 1);
  }
  const auto end = json.find_first_of(",}", from);
  return json.substr(from, end - from);
}

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Where the first 10 ms frame whose RMS is above `floor` begins, at or after `from`
// seconds; nothing when no frame is.
inline std::optional<double> onset(const std::vector<float>& x, double from, double floor = 0.05) {
  for (size_t i = static_cast<size_t>(from * 100) * 480; i + 480 <= x.size(); i += 480) {
    double s = 0;
    for (size_t j = i; j < i + 480; ++j) s += double(x[j]) * x[j];
    if (std::sqrt(s / 480) > floor) return static_cast<double>(i) / 48000.0;
  }
  return std::nullopt;
}

// Where a sound first rises in a 48 kHz track, to the sample: the first sample from
// `from` seconds on that reaches half of the loudest sample after it.
inline std::optional<double> rise(const std::vector<float>& x, double from) {
  const size_t start = static_cast<size_t>(from * 48000);
  float peak = 0;
  for (size_t i = start; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
  if (peak < 0.05f) return std::nullopt;
  for (size_t i = start; i < x.size(); ++i)
    if (std::fabs(x[i]) >= peak / 2) return static_cast<double>(i) / 48000.0;
  return std::nullopt;
}

// Plays a 0.3 s tone into `sink` of `server`; returns once the player has finished.
inline void play_tone(const PrivatePulseServer& server, const std::string& sink, unsigned rate = 48000,
                      unsigned channels = 2) {
  EXPECT_TRUE(run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                  " -b 16 -t wav - synth 0.3 sine 440 vol 0.5 | PULSE_SERVER=" + server.address() +
                  " paplay --device=" + sink))
      << sink;
}

// The headless runner on a private server, recording session "g1" (the tutor's capture
// "req-g" and the microphone) into a temporary folder of its own, or into `folder`;
// the replies' ids are counted.
struct SessionRunner {
  PrivatePulseServer& server;
  testing_support::TempFolder tmp;
  std::filesystem::path dir;
  std::optional<testing_support::RunnerDriver> driver;
  int next_id = 1;

  explicit SessionRunner(PrivatePulseServer& s, std::filesystem::path folder = {})
      : server(s), dir(folder.empty() ? tmp.path() : std::move(folder)) {
    auto env = server.env();
    env["TMPDIR"] = dir.string();
    driver.emplace(std::vector<std::string>{VR_IPC_RUNNER_PATH}, env);
  }
  std::string call(const std::string& cmd, const std::string& args) {
    const int id = next_id++;
    driver->send(request(id, cmd, args));
    return driver->answer(id).value_or("<no reply>");
  }
  static std::string request(int id, const std::string& cmd, const std::string& args) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
  }
  static constexpr char kTutorStart[] =
      R"({"captureRequestId":"req-g","sessionId":"g1","onLevel":{"__channel":1},"onTruth":{"__channel":2}})";
  static constexpr char kMicStart[] = R"({"sessionId":"g1","onLevel":{"__channel":3},"confirmLive":true})";
  std::string start_tutor() { return call("start_capture", kTutorStart); }
  std::string stop_tutor() { return call("stop_capture", R"({"args":{"captureRequestId":"req-g","epoch":1}})"); }
  std::string start_mic() { return call("start_mic_capture", kMicStart); }
  // Both starts sent at once, as the window sends them: their answers, and when the
  // tutor's came.
  struct BothStarted {
    std::string tutor, mic;
    std::chrono::steady_clock::time_point tutor_answered;
  };
  BothStarted start_both() {
    const int tutor = next_id++, mic = next_id++;
    driver->send(request(tutor, "start_capture", kTutorStart));
    driver->send(request(mic, "start_mic_capture", kMicStart));
    BothStarted out;
    out.tutor = driver->answer(tutor).value_or("<no reply>");
    out.tutor_answered = std::chrono::steady_clock::now();
    out.mic = driver->answer(mic).value_or("<no reply>");
    return out;
  }
  std::string stop_mic() { return call("stop_mic_capture", R"({"sessionId":"g1","epoch":1})"); }
  std::string mic_settled() {
    std::string r;
    for (int i = 0; i < 200; ++i) {
      r = call("get_mic_capture_resolution", R"({"sessionId":"g1"})");
      if (!contains(r, "provisional")) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
  std::string tutor_path() const { return (dir / "g1-1-tab.webm").string(); }
  std::string mic_path() const { return (dir / "velmoranth-recordings" / "g1-mic-0.webm").string(); }
};

}  // namespace vr::pulse_test
