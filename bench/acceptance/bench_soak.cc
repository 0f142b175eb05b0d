// The real program in its window (the acceptance suite's world: private X server,
// sound server, secret store, fake service) signed in and left in the setup view,
// then recording both sides for a long stretch while speech plays into each:
// - resident memory (peak, final, and the slope of a least-squares line through one
//   sample a second, in MB per minute) of the program and of its web process;
// - CPU seconds per minute of each;
// - the two recordings' sizes against 64 kbit/s for their length.
// VR_SOAK_MINUTES (default 10) sets the recording's length, VR_SOAK_IDLE_MINUTES
// (default the same) the idle stretch before it. Not part of the tests.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "acceptance/speech.h"

namespace {

using namespace vr::acceptance;

double minutes_from(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

// Children of `parent` whose name starts with `prefix`.
std::vector<pid_t> children(pid_t parent, const std::string& prefix) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && line.compare(open + 1, prefix.size(), prefix) == 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One process watched over a stretch: RSS once a second, CPU at both ends.
struct Watch {
  pid_t pid = -1;
  double cpu_start = 0, cpu_end = 0, t_start = 0, t_end = 0;
  std::vector<std::pair<double, double>> rss;  // (minutes since start, MB)
  void begin(pid_t p) {
    pid = p;
    cpu_start = cpu_seconds(p);
    t_start = wall_ms();
  }
  void sample() { rss.emplace_back((wall_ms() - t_start) / 60000.0, rss_mb(pid)); }
  void end() {
    cpu_end = cpu_seconds(pid);
    t_end = wall_ms();
  }
  double peak() const {
    double m = 0;
    for (const auto& [t, v] : rss) m = std::max(m, v);
    return m;
  }
  double final_mb() const { return rss.empty() ? 0 : rss.back().second; }
  double cpu_per_minute() const { return (cpu_end - cpu_start) / ((t_end - t_start) / 60000.0); }
  // Least-squares slope, MB per minute.
  double slope() const {
    const double n = static_cast<double>(rss.size());
    double st = 0, sv = 0, stt = 0, stv = 0;
    for (const auto& [t, v] : rss) {
      st += t;
      sv += v;
      stt += t * t;
      stv += t * v;
    }
    const double den = n * stt - st * st;
    return den > 0 ? (n * stv - st * sv) / den : 0;
  }
};

void report(benchmark::State& state, const std::string& stage, const std::string& who, const Watch& w) {
  state.counters[stage + "_" + who + "_peak_rss_mb"] = w.peak();
  state.counters[stage + "_" + who + "_final_rss_mb"] = w.final_mb();
  state.counters[stage + "_" + who + "_rss_slope_mb_per_min"] = w.slope();
  state.counters[stage + "_" + who + "_cpu_s_per_min"] = w.cpu_per_minute();
  std::printf("%-9s %-12s peak %.1f MB, final %.1f MB, slope %+.3f MB/min, CPU %.2f s/min\n", stage.c_str(),
              who.c_str(), w.peak(), w.final_mb(), w.slope(), w.cpu_per_minute());
}

// Watches the program and its web process for `minutes`, calling `tick` each second.
std::pair<Watch, Watch> watch(World& world, double minutes, const std::function<void()>& tick = [] {}) {
  Watch program, web;
  const pid_t pid = world.program_pid();
  const auto webs = children(pid, "WebKitWebProces");
  program.begin(pid);
  if (!webs.empty()) web.begin(webs.front());
  const double end = wall_ms() + minutes * 60000;
  for (double next = wall_ms(); next < end; next += 1000) {
    const double left = next - wall_ms();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(left)));
    program.sample();
    if (web.pid > 0) web.sample();
    tick();
  }
  program.end();
  if (web.pid > 0) web.end();
  return {program, web};
}

void BM_Soak(benchmark::State& state) {
  const double minutes = minutes_from("VR_SOAK_MINUTES", 10);
  const double idle_minutes = minutes_from("VR_SOAK_IDLE_MINUTES", minutes);
  for (auto _ : state) {
    World world("soak");
    if (!world.ready() || !world.start_program() || !world.click(".sign-in-btn") ||
        !world.wait_for(".setup-view", 30s)) {
      state.SkipWithError(("no program: " + world.problem() + read_text(world.program_log())).c_str());
      return;
    }
    auto tutor = speak(world.dir(), "tutor", "Good morning. Today we will practise the past tense of regular verbs.");
    auto student = speak(world.dir(), "student", "Yesterday I walked to the market and bought seven green apples.");
    if (!tutor || !student) {
      state.SkipWithError("no speech");
      return;
    }

    const auto [idle_program, idle_web] = watch(world, idle_minutes);
    report(state, "idle", "program", idle_program);
    if (idle_web.pid > 0) report(state, "idle", "web_process", idle_web);

    if (!world.click(".record-button-vinyl") || !world.wait_for(".session-view--recording")) {
      state.SkipWithError("no recording");
      return;
    }
    // Speech into both sides, each phrase again as soon as it has ended.
    Child tutor_player, student_player;
    auto keep_playing = [&] {
      if (tutor_player.pid() <= 0 || ::waitpid(tutor_player.pid(), nullptr, WNOHANG) != 0) {
        tutor_player = Child();
        tutor_player = world.sound().play("vr_speakers", tutor->wav);
      }
      if (student_player.pid() <= 0 || ::waitpid(student_player.pid(), nullptr, WNOHANG) != 0) {
        student_player = Child();
        student_player = world.sound().play("vr_mic_feed", student->wav);
      }
    };
    keep_playing();
    const double recording_started = wall_ms();
    const auto [rec_program, rec_web] = watch(world, minutes, keep_playing);
    const double recorded_s = (wall_ms() - recording_started) / 1000;
    tutor_player.stop();
    student_player.stop();
    report(state, "recording", "program", rec_program);
    if (rec_web.pid > 0) report(state, "recording", "web_process", rec_web);

    if (!world.click(".stop-button") || !world.wait_for(".confirm-overlay.visible", 60s)) {
      state.SkipWithError("no stop");
      return;
    }
    const double nominal = 64000.0 / 8 * recorded_s;
    for (const auto& [side, files] : {std::pair{"tab", world.tab_files()}, std::pair{"mic", world.mic_files()}}) {
      std::error_code ec;
      const double bytes = files.empty() ? 0 : static_cast<double>(fs::file_size(files.front(), ec));
      state.counters[std::string(side) + "_file_mb"] = bytes / 1e6;
      state.counters[std::string(side) + "_file_vs_64kbps"] = bytes / nominal;
      std::printf("%s track: %.2f MB for %.0f s, %.2f of 64 kbit/s\n", side, bytes / 1e6, recorded_s, bytes / nominal);
    }
  }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
