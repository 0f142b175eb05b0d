#pragma once
// Where the same sound lands in the tutor's track and in the microphone's track.
// The microphone is a remap of the tutor output's monitor at a chosen rate, so a
// burst played into the tutor output reaches both captures at the same moment. Both
// captures run through the headless runner at once; both files are decoded and the
// onset of every burst is found in each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "pulse/private_server.h"
#include "pulse/webm_decode.h"

namespace vr::pulse_test {

struct TrackOffsets {
  unsigned rate = 0;
  // Microphone onset minus tutor onset, one per burst, in milliseconds.
  std::vector<double> offsets_ms;
  std::string failure;  // empty when both tracks were recorded and read back

  double median() const {
    if (offsets_ms.empty()) return NAN;
    std::vector<double> v = offsets_ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double largest() const {
    double m = 0;
    for (double o : offsets_ms) m = std::max(m, std::fabs(o));
    return m;
  }
};

// The one-minute load average of the machine.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// Onsets of bursts in a 48 kHz track: the first sample above half the track's peak,
// then the next one at least 200 ms later, and so on.
inline std::vector<double> burst_onsets(const std::vector<float>& x) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  std::vector<double> out;
  if (peak < 0.05f) return out;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < peak / 2) continue;
    out.push_back(static_cast<double>(i));
    i += 48000 / 5;
  }
  return out;
}

// A file of `count` bursts of a 1 kHz tone (50 ms each, 400 ms apart) at `rate`.
inline bool make_bursts(const std::string& path, int count) {
  return run("sox -n -r 44100 -c 1 -b 16 " + path + " synth 0.05 sine 1000 vol 0.6 pad 0.1 0.35 repeat " +
             std::to_string(count - 1))
      .has_value();
}

// What a failed measurement found in one track: its length, its peak and the onsets.
inline std::string describe_track(const std::vector<float>& x, const std::vector<double>& onsets) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  char head[96];
  std::snprintf(head, sizeof head, "%zu onsets in %.0f ms, peak %.3f, at", onsets.size(), x.size() / 48.0, peak);
  std::string s = head;
  for (double o : onsets) s += " " + std::to_string(static_cast<long>(o / 48.0)) + " ms";
  return s;
}

// Keeps the two tracks of a failed measurement where the test's output names them.
inline void keep_failed_tracks(const std::filesystem::path& tmp, const std::string& session) {
  namespace fs = std::filesystem;
  const fs::path keep = fs::temp_directory_path() / ("vr-alignment-failed-" + session);
  std::error_code ec;
  fs::create_directories(keep, ec);
  fs::copy_file(tmp / (session + "-1-tab.webm"), keep / "tab.webm", fs::copy_options::overwrite_existing, ec);
  fs::copy_file(tmp / "velmoranth-recordings" / (session + "-mic-0.webm"), keep / "mic.webm",
                fs::copy_options::overwrite_existing, ec);
  std::fprintf(stderr, "the two tracks are kept in %s\n", keep.c_str());
}

namespace detail {
inline std::string start_capture(int id, const std::string& session) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"start_capture\",\"args\":{\"captureRequestId\":\"req-" +
         session + "\",\"sessionId\":\"" + session + "\",\"onLevel\":{\"__channel\":1},\"onTruth\":{\"__channel\":2}}}";
}
inline std::string stop_capture(int id, const std::string& session) {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"stop_capture\",\"args\":{\"args\":{\"captureRequestId\":\"req-" +
         session + "\",\"epoch\":1}}}";
}
}  // namespace detail

// The microphone's answer for `session` once it is no longer provisional (or the last
// one, after 5 s), asked with request ids from `first_id` on.
inline std::string settled_mic_resolution(testing_support::RunnerDriver& r, const std::string& session,
                                          int first_id) {
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = r.call(R"({"id":)" + std::to_string(first_id + i) +
                    R"(,"cmd":"get_mic_capture_resolution","args":{"sessionId":")" + session + "\"}}");
    if (answer.find("provisional") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

// The devices of one measurement, new for it (a session meets its devices idle, not
// already running), unloaded when it ends: the tutor's output, made the server's
// default (the recorder records the default output), and a microphone at `rate` over
// that output's monitor, which hears what the output plays at once.
// A monitor hands on what its output takes a period before it plays, and the server
// reports the microphone's latency as 0 where it is less by that period: the
// microphone's track would be placed early by up to a period of the output (which
// plays when the tutor's track says). A listener with 1 ms fragments on the monitor
// keeps that period at a few ms, so the offset measured is the recorder's, not the
// test's.
class AlignmentDevices {
 public:
  AlignmentDevices(PrivatePulseServer& server, unsigned rate) : server_(server) {
    static std::atomic<int> made{0};
    const std::string n = std::to_string(made.fetch_add(1));
    output = "vr_align_out" + n;
    microphone = "vr_align_mic" + n + "_" + std::to_string(rate);
    ok_ = load("module-null-sink sink_name=" + output + " norewinds=1 sink_properties=device.description=" + output) &&
          load("module-null-sink sink_name=" + output + "_pace norewinds=1") &&
          load("module-loopback source=" + output + ".monitor sink=" + output +
               "_pace latency_msec=1 source_dont_move=1 sink_dont_move=1") &&
          load("module-remap-source master=" + output + ".monitor source_name=" + microphone +
               " format=s16le channels=1 rate=" + std::to_string(rate) +
               " source_properties=device.description=" + microphone) &&
          server.pactl("set-default-sink " + output).has_value();
  }
  AlignmentDevices(const AlignmentDevices&) = delete;
  AlignmentDevices& operator=(const AlignmentDevices&) = delete;
  ~AlignmentDevices() {
    server_.pactl("set-default-sink vr_speakers");
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) server_.unload(*it);
  }
  bool ok() const { return ok_; }

  std::string output;
  std::string microphone;

 private:
  bool load(const std::string& args) {
    const std::string idx = server_.load(args);
    if (!idx.empty()) modules_.push_back(idx);
    return !idx.empty();
  }
  PrivatePulseServer& server_;
  std::vector<std::string> modules_;
  bool ok_ = false;
};

// Records one session with the microphone at `rate` (mono, 16-bit) and measures the
// offset of each of `bursts` bursts. `tmp` is the runner's private temporary folder.
inline TrackOffsets measure_track_offsets(PrivatePulseServer& server, const std::filesystem::path& tmp,
                                          const std::string& runner_path, unsigned rate, int bursts = 3) {
  using namespace std::chrono_literals;
  TrackOffsets out;
  out.rate = rate;
  AlignmentDevices devices(server, rate);
  if (!devices.ok()) {
    out.failure = "cannot load the devices at " + std::to_string(rate);
    return out;
  }
  const std::string& source = devices.microphone;
  const std::string wav = (tmp / "bursts.wav").string();
  if (!make_bursts(wav, bursts)) {
    out.failure = "cannot make the bursts";
    return out;
  }
  auto env = server.env();
  env["TMPDIR"] = tmp.string();
  testing_support::RunnerDriver r({runner_path}, env);
  const std::string session = "align" + std::to_string(rate);
  r.call(R"({"id":1,"cmd":"select_mic_device","args":{"deviceId":")" + source + "\"}}");
  // Both starts leave together, as the window sends them.
  r.send(detail::start_capture(2, session));
  r.send(R"({"id":3,"cmd":"start_mic_capture","args":{"sessionId":")" + session +
         R"(","onLevel":{"__channel":3},"confirmLive":true}})");
  auto tab = r.answer(2), mic = r.answer(3);
  if (!tab || !mic || mic->find("\"recording\"") == std::string::npos ||
      !r.wait_for(R"("kind":"firstPacket")")) {
    out.failure = "the captures did not start: " + tab.value_or("-") + " " + mic.value_or("-");
    return out;
  }
  std::this_thread::sleep_for(400ms);
  server.with_server("paplay --device=" + devices.output + " " + wav);
  std::this_thread::sleep_for(300ms);
  r.send(detail::stop_capture(4, session));
  r.send(R"({"id":5,"cmd":"stop_mic_capture","args":{"sessionId":")" + session + R"("}})");
  auto tab_stop = r.answer(4);
  r.answer(5);
  const std::string mic_resolution = settled_mic_resolution(r, session, 6);
  r.finish();
  const auto tab_track = decode_webm_opus((tmp / (session + "-1-tab.webm")).string());
  const auto mic_track = decode_webm_opus((tmp / "velmoranth-recordings" / (session + "-mic-0.webm")).string());
  if (!tab_track || !mic_track) {
    out.failure = "a track could not be read back; tutor stop: " + tab_stop.value_or("-");
    return out;
  }
  const auto a = burst_onsets(*tab_track), b = burst_onsets(*mic_track);
  if (a.size() != static_cast<size_t>(bursts) || b.size() != a.size()) {
    out.failure = "bursts found: tutor " + describe_track(*tab_track, a) + "; microphone " +
                  describe_track(*mic_track, b) + "; the microphone's answer: " + mic_resolution;
    keep_failed_tracks(tmp, session);
    return out;
  }
  for (size_t i = 0; i < a.size(); ++i) out.offsets_ms.push_back((b[i] - a[i]) / 48.0);
  return out;
}

// The rates a microphone comes in, from a headset's 8 kHz up.
inline const std::vector<unsigned>& microphone_rates() {
  static const std::vector<unsigned> rates = {8000, 16000, 22050, 44100, 48000, 96000};
  return rates;
}

}  // namespace vr::pulse_test
