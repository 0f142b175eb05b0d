// The microphone commands end to end: the headless runner against the test server,
// speech played into the virtual microphone, the recording file read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "account/runner_driver.h"
#include "encoder/probe/probe.h"
#include "messages/json.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "pulse/private_server.h"
#include "pulse/pulse_env.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using testing_support::RunnerDriver;
using messages::Json;
using pulse_test::run;
namespace fs = std::filesystem;

// The runner with its replies and channel messages apart.
class MicRunner {
 public:
  explicit MicRunner(const fs::path& tmp, std::map<std::string, std::string> env = {})
      : driver_({VR_IPC_RUNNER_PATH}, with_tmp(std::move(env), tmp)) {}

  // Sends one call and returns its reply (`value` or "error: ...").
  std::string call(const std::string& cmd, const std::string& args) {
    const int id = next_id_++;
    driver_.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    auto line = driver_.answer(id);
    if (!line) return "<no reply>";
    auto v = messages::parse_json(*line);
    if (!v.ok()) return "<bad line> " + *line;
    if (v->find("ok")->as_bool()) return messages::to_json(*v->find("value"));
    return "error: " + v->find("error")->as_string();
  }
  // Polls the resolution until it is no longer provisional.
  std::string settled(const std::string& session) {
    std::string r;
    for (int i = 0; i < 200; ++i) {
      r = call("get_mic_capture_resolution", R"({"sessionId":")" + session + "\"}");
      if (r.find("provisional") == std::string::npos) return r;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }
  // The messages of one channel that have arrived so far, in order.
  std::vector<std::string> messages(uint64_t channel) {
    std::vector<std::string> out;
    const std::string prefix = R"({"channel":)" + std::to_string(channel) + ",";
    for (const auto& line : driver_.lines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      auto v = messages::parse_json(line);
      if (v.ok()) out.push_back(messages::to_json(*v->find("message")));
    }
    return out;
  }
  int finish() { return driver_.finish(); }

 private:
  static std::map<std::string, std::string> with_tmp(std::map<std::string, std::string> env, const fs::path& tmp) {
    env["TMPDIR"] = tmp.string();
    return env;
  }
  RunnerDriver driver_;
  int next_id_ = 1;
};

std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// RMS of consecutive 10 ms frames.
std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> e;
  for (size_t i = 0; i + 480 <= x.size(); i += 480) {
    double s = 0;
    for (size_t j = i; j < i + 480; ++j) s += double(x[j]) * x[j];
    e.push_back(std::sqrt(s / 480));
  }
  return e;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t lag) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i + lag];
  }
  ma /= a.size();
  mb /= a.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double da = a[i] - ma, db = b[i + lag] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

struct MicRunnerPulse : ::testing::Test {
  fs::path tmp;
  void SetUp() override {
    VR_REQUIRE_PULSE();
    std::string t = (fs::temp_directory_path() / "vr-mic-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    tmp = t;
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }
  fs::path recording(const std::string& id) { return tmp / "velmoranth-recordings" / (id + ".webm"); }
};

TEST_F(MicRunnerPulse, RecordMuteStopKeepAndCancelDelete) {
  const std::string wav = (tmp / "speech.wav").string();
  const std::string ref = (tmp / "speech48k.f32").string();
  ASSERT_TRUE(run("espeak-ng -w " + wav + " 'The quick brown fox jumps over the lazy dog. One two three.'"));
  ASSERT_TRUE(run("sox " + wav + " -t f32 -r 48000 -c 1 " + ref));

  MicRunner runner(tmp);
  ASSERT_EQ(runner.call("start_mic_capture", R"({"sessionId":"e2e1","onLevel":{"__channel":1},"confirmLive":true})"),
            R"({"kind":"recording","sessionId":"e2e1","epoch":1})");
  // Confirmed: the recording's first samples arrived before this moment.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.call("start_mic_monitor", R"({"onLevel":{"__channel":9}})"),
            "error: cannot start mic monitor while capture is active");
  std::this_thread::sleep_for(500ms);  // a known stretch of silence before the speech
  const auto played = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("paplay --device=vr_mic_feed " + wav));
  std::this_thread::sleep_for(200ms);
  // The meter's messages reach the runner's output on their own thread, which a busy
  // machine can hold back: collect them until the speech has shown (bounded).
  auto speech_shown = [&] {
    for (const auto& m : runner.messages(1)) {
      if (m != R"({"stream":"mic","level":0.0,"peak":0.0})") return true;
    }
    return false;
  };
  for (int i = 0; i < 50 && !speech_shown(); ++i) {
    std::this_thread::sleep_for(100ms);
    runner.call("list_mic_devices", "{}");
  }

  EXPECT_EQ(runner.call("set_mic_capture_muted", R"({"sessionId":"e2e1","epoch":1,"muted":true})"), "null");
  const size_t before_mute = runner.messages(1).size();
  ASSERT_TRUE(run("paplay --device=vr_mic_feed " + wav));  // spoken while muted
  runner.call("list_mic_devices", "{}");                    // collects the level messages
  const auto levels = runner.messages(1);
  ASSERT_GT(before_mute, 0u);
  bool heard = false;
  for (size_t i = 0; i < before_mute; ++i) heard = heard || levels[i] != R"({"stream":"mic","level":0.0,"peak":0.0})";
  EXPECT_TRUE(heard) << "the speech moved the meter before the mute";
  ASSERT_GT(levels.size(), before_mute + 5);
  for (size_t i = before_mute + 1; i < levels.size(); ++i) {
    EXPECT_EQ(levels[i], R"({"stream":"mic","level":0.0,"peak":0.0})") << i;
  }

  runner.call("stop_mic_capture", R"({"sessionId":"e2e1","epoch":1})");
  const std::string kept = runner.settled("e2e1");
  const std::string path = recording("e2e1-mic-0").string();
  EXPECT_NE(kept.find(R"("disposition":{"kind":"kept","artifact":{"path":")" + path + "\"}"), std::string::npos) << kept;
  ASSERT_TRUE(fs::exists(path));

  // The file probes valid and holds the speech where it was spoken, in wall time.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SystemMonotonicClock clock;
  auto probe = encoder::probe_artifact_handle(UniqueFd(fd), clock.now() + 10s, clock);
  EXPECT_EQ(probe.kind, messages::ProbeResult::Kind::kValid) << probe.detail;
  auto decoded = pulse_test::decode_webm_opus(path);
  ASSERT_TRUE(decoded.has_value());
  const auto es = envelope(read_f32(ref)), er = envelope(*decoded);
  ASSERT_GT(er.size(), es.size());
  double best = -1;
  size_t best_lag = 0;
  for (size_t lag = 0; lag + es.size() <= er.size(); ++lag) {
    if (double c = correlation(es, er, lag); c > best) {
      best = c;
      best_lag = lag;
    }
  }
  const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(played - started).count();
  std::printf("envelope correlation %.4f at %zu ms; playback began %lld ms after the start\n", best, best_lag * 10,
              static_cast<long long>(offset));
  EXPECT_GT(best, 0.9);
  // Never earlier than it was played after the confirmed start (a dropped stretch would
  // pull it forward); later only by the player's start-up and the capture latency.
  EXPECT_GE(static_cast<double>(best_lag * 10), static_cast<double>(offset) - 100.0);
  EXPECT_LE(static_cast<double>(best_lag * 10), static_cast<double>(offset) + 1000.0);

  // A second session, cancelled: its file is deleted and the deletion verified.
  ASSERT_EQ(runner.call("start_mic_capture", R"({"sessionId":"e2e2","onLevel":{"__channel":2}})"),
            R"({"kind":"recording","sessionId":"e2e2","epoch":2})");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(recording("e2e2-mic-1")));
  EXPECT_EQ(runner.call("cancel_mic_capture", R"({"sessionId":"e2e2"})"), R"({"kind":"deletionPending"})");
  EXPECT_EQ(runner.settled("e2e2"),
            R"({"path":null,"duration_secs":0.0,"bytes_written":0,"error":"recording was cancelled and deleted","disposition":{"kind":"cancelled","deletionVerified":true}})");
  EXPECT_FALSE(fs::exists(recording("e2e2-mic-1")));

  // The level monitor delivers and ends.
  EXPECT_EQ(runner.call("start_mic_monitor", R"({"deviceId":null,"onLevel":{"__channel":5}})"), "null");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runner.call("stop_mic_monitor", "{}"), "null");
  EXPECT_GT(runner.messages(5).size(), 0u);
  EXPECT_EQ(runner.finish(), 0);
}

// The track keeps wall time across a suspended source and a stalled server: the
// span the microphone did not deliver becomes silence of its length, and a span that
// never came is reported in the recording's integrity.
TEST_F(MicRunnerPulse, TheTrackKeepsWallTimeAcrossASuspendedSourceAndAStalledServer) {
  struct Case {
    const char* server;
    std::function<void(pulse_test::PrivatePulseServer&)> interrupt;
    bool breached;  // nothing came for the span
  };
  const std::vector<Case> cases = {
      {"suspend",
       [](pulse_test::PrivatePulseServer& s) {
         ASSERT_TRUE(s.pactl("suspend-source vr_virtual_mic 1"));
         std::this_thread::sleep_for(3200ms);
         ASSERT_TRUE(s.pactl("suspend-source vr_virtual_mic 0"));
       },
       true},
      {"stall",
       // The server delivers its backlog after a stall; 3 s of it stays well within
       // what the recording can hold in flight (4 s).
       [](pulse_test::PrivatePulseServer& s) {
         ASSERT_TRUE(s.stall());
         std::this_thread::sleep_for(3000ms);
         s.resume();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    pulse_test::PrivatePulseServer server(c.server);
    ASSERT_TRUE(server.ok());
    MicRunner runner(tmp, server.env());
    const std::string session = std::string("wall-") + c.server;
    // The track starts when the start is admitted, after this moment and before its
    // answer (a slow runner, under a sanitizer, takes a while to get there).
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runner.call("start_mic_capture", R"({"sessionId":")" + session + R"(","onLevel":{"__channel":1},"confirmLive":true})"),
              R"({"kind":"recording","sessionId":")" + session + R"(","epoch":1})");
    const auto answered = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);
    c.interrupt(server);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1000ms);
    // It ends once the stop is taken, after this moment and before the stop's answer.
    const auto stopping = std::chrono::steady_clock::now();
    runner.call("stop_mic_capture", R"({"sessionId":")" + session + R"(","epoch":1})");
    const auto stop_answered = std::chrono::steady_clock::now();
    const std::string r = runner.settled(session);
    EXPECT_NE(r.find(R"("disposition":{"kind":"kept")"), std::string::npos) << r;
    EXPECT_EQ(r.find(R"("breached":true)") != std::string::npos, c.breached) << r;
    const auto at = r.find(R"("duration_secs":)");
    ASSERT_NE(at, std::string::npos) << r;
    const double track = std::stod(r.substr(at + 16));
    const double shortest = std::chrono::duration<double>(stopping - answered).count();
    const double longest = std::chrono::duration<double>(stop_answered - started).count();
    std::printf("%s: track %.3f s for %.3f-%.3f s of wall time\n", c.server, track, shortest, longest);
    EXPECT_GE(track, shortest - 0.3) << r;
    EXPECT_LE(track, longest + 0.3) << r;
    EXPECT_EQ(runner.finish(), 0);
  }
}

TEST_F(MicRunnerPulse, ASourceUnloadedMidRecordingStillSettles) {
  auto feed = run("pactl load-module module-null-sink sink_name=vr_e2e_feed norewinds=1");
  auto remap = run(
      "pactl load-module module-remap-source master=vr_e2e_feed.monitor source_name=vr_e2e_mic "
      "source_properties=device.description=DoomedMicrophone");
  ASSERT_TRUE(feed && remap);
  MicRunner runner(tmp);
  EXPECT_EQ(runner.call("select_mic_device", R"({"deviceId":"vr_e2e_mic"})"), "null");
  ASSERT_EQ(runner.call("start_mic_capture", R"({"sessionId":"gone","onLevel":{"__channel":1},"confirmLive":true})"),
            R"({"kind":"recording","sessionId":"gone","epoch":1})");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(run("pactl unload-module " + *remap));
  std::this_thread::sleep_for(200ms);
  runner.call("stop_mic_capture", R"({"sessionId":"gone"})");
  const std::string r = runner.settled("gone");
  // Stopped while the stream still waits for its source to come back: what came before
  // is kept.
  EXPECT_EQ(r.find("provisional"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("disposition":{"kind":"kept")"), std::string::npos) << r;
  EXPECT_EQ(runner.finish(), 0);
  run("pactl unload-module " + *feed);
}

}  // namespace
}  // namespace vr
