// System-audio capture end to end: the headless ipc-runner records the monitor of the
// test server's default sink (a null sink) while paplay plays speech into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "platform/temp_folder.h"
#include "pulse/private_server.h"
#include "pulse/pulse_env.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::run;
using testing_support::RunnerDriver;
using testing_support::TempFolder;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string start_line(int id, const std::string& request, const std::string& session) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"start_capture\",\"args\":{\"captureRequestId\":\"" + request +
         "\",\"sessionId\":\"" + session + "\",\"onLevel\":{\"__channel\":1},\"onTruth\":{\"__channel\":2}}}";
}

std::string stop_line(int id, const std::string& request, int epoch) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"stop_capture\",\"args\":{\"args\":{\"captureRequestId\":\"" +
         request + "\",\"epoch\":" + std::to_string(epoch) + "}}}";
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// RMS of consecutive 10 ms frames at 48 kHz.
std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> e;
  for (size_t i = 0; i + 480 <= x.size(); i += 480) {
    double s = 0;
    for (size_t j = i; j < i + 480; ++j) s += double(x[j]) * x[j];
    e.push_back(std::sqrt(s / 480));
  }
  return e;
}

// The lag (in 10 ms frames) at which `a` best matches `b`, and that correlation.
std::pair<size_t, double> best_match(const std::vector<double>& a, const std::vector<double>& b) {
  size_t best_lag = 0;
  double best = -1;
  for (size_t lag = 0; lag + a.size() <= b.size(); ++lag) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      ma += a[i];
      mb += b[i + lag];
    }
    ma /= a.size();
    mb /= a.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      sab += (a[i] - ma) * (b[i + lag] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i + lag] - mb) * (b[i + lag] - mb);
    }
    const double c = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return {best_lag, best};
}

RunnerDriver runner(const TempFolder& tmp) {
  return RunnerDriver({VR_IPC_RUNNER_PATH}, {{"TMPDIR", tmp.path().string()}});
}

TEST(SystemAudioRunner, SpeechAfterAPauseIsRecordedOnWallTime) {
  VR_REQUIRE_PULSE();
  TempFolder tmp, work;
  const std::string wav = (work / "speech.wav").string(), ref = (work / "speech48k.f32").string();
  ASSERT_TRUE(run("espeak-ng -w " + wav + " 'The quick brown fox jumps over the lazy dog. One two three.'"));
  ASSERT_TRUE(run("sox " + wav + " -t f32 -r 48000 -c 1 " + ref));
  const std::vector<float> source = read_f32(ref);

  RunnerDriver r = runner(tmp);
  const auto sent = std::chrono::steady_clock::now();
  r.send(start_line(1, "req-1", "s1"));
  auto started = r.answer(1);
  ASSERT_TRUE(started);
  // The track starts at the admission, somewhere between the sending and the answer (a
  // slow start of the runner, as under a sanitizer, moves it towards the answer).
  const auto answered = std::chrono::steady_clock::now();
  const double admission_spread = std::chrono::duration<double>(answered - sent).count();
  EXPECT_EQ(*started,
            R"({"id":1,"ok":true,"value":{"kind":"waiting","captureRequestId":"req-1","sessionId":"s1","epoch":1,"platform":"windows","compatibility":"none"}})");
  ASSERT_TRUE(r.wait_for(R"({"channel":2,"message":{"kind":"firstPacket","captureRequestId":"req-1","epoch":1)"));
  // Nothing plays for 2 s (the monitor delivers silence), then the speech.
  std::this_thread::sleep_until(answered + 2s);
  const auto play_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("paplay --device=vr_speakers " + wav));
  const auto play_end = std::chrono::steady_clock::now();  // played out by now
  std::this_thread::sleep_for(200ms);
  const auto stop_sent = std::chrono::steady_clock::now();
  r.send(stop_line(2, "req-1", 1));
  auto stopped = r.answer(2);
  ASSERT_TRUE(stopped);
  const auto stop_answered = std::chrono::steady_clock::now();
  const std::string path = (tmp / "s1-1-tab.webm").string();
  EXPECT_TRUE(contains(*stopped, R"("disposition":"clean")")) << *stopped;
  EXPECT_TRUE(contains(*stopped, R"("probe":{"kind":"valid","container":"webm","codec":"opus")")) << *stopped;
  EXPECT_TRUE(contains(*stopped, "\"path\":\"" + path + "\"")) << *stopped;
  bool level_seen = false;
  for (const auto& line : r.lines()) level_seen |= contains(line, R"({"channel":1,"message":{"stream":"system")");
  EXPECT_TRUE(level_seen);

  auto decoded = pulse_test::decode_webm_opus(path);
  ASSERT_TRUE(decoded);
  const double track = decoded->size() / 48000.0, speech = source.size() / 48000.0;
  // Seconds from `a` to `b` on this test's clock.
  const auto span = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("track %.2f s, speech %.2f s, admission spread %.2f s, paplay %.2f s\n", track, speech, admission_spread,
              span(play_start, play_end));
  // The track runs from the admission (between the start's sending and its answer) to
  // the stop (between its sending and its answer), pause included. A slow machine
  // widens the bounds by what it measurably took, not by a guess; 0.1 s is the
  // encoder's framing and the device's latency.
  EXPECT_GE(track, span(answered, stop_sent) - 0.1);
  EXPECT_LE(track, span(sent, stop_answered) + 0.1);
  const auto [lag, corr] = best_match(envelope(source), envelope(*decoded));
  std::printf("speech at %.2f s, envelope correlation %.3f\n", lag / 100.0, corr);
  EXPECT_GT(corr, 0.9);
  // The speech sits where it was played on wall time: not before paplay started (the
  // 2 s pause is kept as silence), and ended before paplay returned.
  EXPECT_GE(lag / 100.0, span(answered, play_start) - 0.1);
  EXPECT_LE(lag / 100.0 + speech, span(sent, play_end) + 0.1);

  // The record is acknowledged and retired.
  r.send(R"({"id":3,"cmd":"ack_terminal","args":{"captureRequestId":"req-1","epoch":1,"terminalId":"terminal:req-1:1","sessionId":"s1"}})");
  EXPECT_EQ(*r.answer(3), R"({"id":3,"ok":true,"value":null})");
  r.send(R"({"id":4,"cmd":"retire_terminal","args":{"captureRequestId":"req-1","epoch":1,"terminalId":"terminal:req-1:1","sessionId":"s1"}})");
  EXPECT_EQ(*r.answer(4), R"({"id":4,"ok":true,"value":null})");
  EXPECT_EQ(r.finish(), 0);
}

// The value after `"key":` in a JSON text, as a number (-1 when absent).
double number_at(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1.0 : std::stod(json.substr(at + key.size() + 3));
}

// A sound server that stalls for 4 s and then delivers its backlog at once, more than
// the capture can hold when it cannot keep up: the tutor's track still keeps wall time
// (a lost span is silence), and a record that lost data says it was discontinuous.
TEST(SystemAudioRunner, AStalledServerLeavesTheTrackOnWallTime) {
  VR_REQUIRE_PULSE();
  pulse_test::PrivatePulseServer server("stall");
  ASSERT_TRUE(server.ok());
  TempFolder tmp;
  auto env = server.env();
  env["TMPDIR"] = tmp.path().string();
  RunnerDriver r({VR_IPC_RUNNER_PATH}, env);
  const auto sent = std::chrono::steady_clock::now();
  r.send(start_line(1, "req-s", "s5"));
  ASSERT_TRUE(r.answer(1));
  const auto answered = std::chrono::steady_clock::now();  // the track starts in between
  ASSERT_TRUE(r.wait_for(R"("kind":"firstPacket")"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server.stall());
  std::this_thread::sleep_for(4s);
  server.resume();
  std::this_thread::sleep_for(1s);
  const auto stopping = std::chrono::steady_clock::now();
  r.send(stop_line(2, "req-s", 1));
  auto stopped = r.answer(2);
  ASSERT_TRUE(stopped);
  const bool lost = contains(*stopped, R"("lossReason":"dataDiscontinuity")");
  EXPECT_TRUE(contains(*stopped, lost ? R"("disposition":"degraded")" : R"("disposition":"clean")")) << *stopped;
  EXPECT_TRUE(contains(*stopped, R"("probe":{"kind":"valid")")) << *stopped;
  const double track = number_at(*stopped, "durationSecs");
  const double longest = std::chrono::duration<double>(stopping - sent).count();
  const double shortest = std::chrono::duration<double>(stopping - answered).count();
  std::printf("track %.3f s for %.3f-%.3f s of wall time (%s)\n", track, shortest, longest,
              lost ? "data was lost" : "nothing was lost");
  EXPECT_GE(track, shortest - 0.15) << *stopped;
  EXPECT_LE(track, longest + 0.15) << *stopped;
  EXPECT_EQ(r.finish(), 0);
}

// A server that does not answer while the capture stops costs the recording nothing:
// the stop's waits on it are bounded, and the file that is valid is reported valid.
TEST(SystemAudioRunner, AServerSilentDuringTheStopStillGivesACleanRecord) {
  VR_REQUIRE_PULSE();
  pulse_test::PrivatePulseServer server("quiet");
  ASSERT_TRUE(server.ok());
  TempFolder tmp;
  auto env = server.env();
  env["TMPDIR"] = tmp.path().string();
  RunnerDriver r({VR_IPC_RUNNER_PATH}, env);
  r.send(start_line(1, "req-q", "s6"));
  ASSERT_TRUE(r.answer(1));
  ASSERT_TRUE(r.wait_for(R"("kind":"firstPacket")"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.stall());
  const auto stopping = std::chrono::steady_clock::now();
  r.send(stop_line(2, "req-q", 1));
  auto stopped = r.answer(2);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  server.resume();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(contains(*stopped, R"("disposition":"clean")")) << *stopped;
  EXPECT_TRUE(contains(*stopped, R"("probe":{"kind":"valid")")) << *stopped;
  EXPECT_LT(took, 3.0) << "the stop answered within its own budget";
  EXPECT_EQ(r.finish(), 0);
}

TEST(SystemAudioRunner, SwitchingTheDefaultOutputLosesTheCapture) {
  VR_REQUIRE_PULSE();
  TempFolder tmp;
  RunnerDriver r = runner(tmp);
  r.send(start_line(1, "req-2", "s2"));
  ASSERT_TRUE(r.answer(1));
  ASSERT_TRUE(r.wait_for(R"("kind":"firstPacket")"));
  auto module = run("pactl load-module module-null-sink sink_name=vr_other norewinds=1");
  ASSERT_TRUE(module);
  ASSERT_TRUE(run("pactl set-default-sink vr_other"));
  auto lost = r.wait_for(R"("kind":"lost")");
  auto terminal = r.wait_for(R"({"channel":2,"message":{"kind":"terminal")");
  run("pactl set-default-sink vr_speakers");
  run("pactl unload-module " + *module);
  ASSERT_TRUE(lost && terminal);
  EXPECT_EQ(*lost,
            R"({"channel":2,"message":{"kind":"lost","captureRequestId":"req-2","epoch":1,"platform":"windows","reason":"endpointChanged"}})");
  EXPECT_TRUE(contains(*terminal, R"("disposition":"degraded")")) << *terminal;
  EXPECT_TRUE(contains(*terminal, R"("lossReason":"endpointChanged")")) << *terminal;
  // The stop that follows gets the committed record.
  r.send(stop_line(2, "req-2", 1));
  auto stopped = r.answer(2);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(contains(*stopped, R"("disposition":"degraded")")) << *stopped;
  EXPECT_EQ(r.finish(), 0);  // standard error is read to its end
  EXPECT_TRUE(contains(r.stderr_text(), "reason=Some(EndpointChanged)"));
}

TEST(SystemAudioRunner, AKilledRunnersFileIsRemovedByItsSuccessor) {
  VR_REQUIRE_PULSE();
  TempFolder tmp;
  const auto file = tmp / "s3-1-tab.webm";
  {
    RunnerDriver first = runner(tmp);
    first.send(start_line(1, "req-3", "s3"));
    ASSERT_TRUE(first.answer(1));
    ASSERT_TRUE(first.wait_for(R"("kind":"firstPacket")"));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.finish();
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  RunnerDriver second = runner(tmp);
  second.send(
      R"({"id":1,"cmd":"reconcile_successor_cleanup","args":{"args":{"captureRequestId":"req-3","sessionId":"s3","epoch":1}}})");
  auto answer = second.answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            R"({"id":1,"ok":true,"value":{"kind":"retired","captureRequestId":"req-3","sessionId":"s3","epoch":1}})");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(contains(second.stderr_text(), "outcome=retired reason_code=retired"));
}

}  // namespace
}  // namespace vr
