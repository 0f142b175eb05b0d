// The real program in its window (the acceptance suite's world: private X server,
// sound server, secret store, fake service) signed in and left in the setup view,
// then recording both sides for a long stretch while speech plays into each:
// - resident memory (peak, final, and the slope of a least-squares line through one
//   sample a second, in MB per minute) of the program and of its web process;
// - CPU seconds per minute of each, and of the program's threads by name;
// - beside the program, in the same stretch, on the same sound server: two plain
//   recorders, one per device (`parec --latency-msec=10 | ffmpeg -c:a libopus -b:a 64k`,
//   48 kHz mono like the program's tracks), their CPU and the program's over theirs;
// - the two recordings' sizes against 64 kbit/s for their length;
// - then, after a restart with the desktop's animations off (so the page's
//   prefers-reduced-motion holds), a second recording stretch measured the same way:
//   the A/B of the meters' motion in one run.
// VR_SOAK_MINUTES (default 10) sets the recording's length, VR_SOAK_IDLE_MINUTES
// (default the same) the idle stretch before it, VR_SOAK_REDUCED_MINUTES (default 3;
// 0 leaves it out) the reduced-motion stretch. Not part of the tests.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <map>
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
  if (line.rfind(')') == std::string::npos) return 0;  // gone
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of `pid`, summed by thread name.
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(base + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15; ++i) {
      rest >> field;
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    out[line.substr(open + 1, close - open - 1)] += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  ::closedir(d);
  return out;
}

// A plain recorder of one device: parec into ffmpeg's libopus, 48 kHz mono at
// 64 kbit/s in WebM, the program's format. parec takes the device's own rate and
// channels, as the program does, and ffmpeg folds and resamples.
class PlainRecorder {
 public:
  PlainRecorder(const std::string& server, const std::string& device, const fs::path& out, const fs::path& log) {
    const std::string cmd = "parec --latency-msec=10 --device=" + device +
                            " --format=s16le --rate=44100 --channels=2 --raw | ffmpeg -nostdin -v error -y "
                            "-f s16le -ar 44100 -ac 2 -i - -ac 1 -ar 48000 -c:a libopus -b:a 64k -f webm " +
                            out.string();
    shell_ = Child({"sh", "-c", cmd}, {{"PULSE_SERVER", server}}, log);
    wait_until([&] { return pids().size() == 2; }, 10s);
  }
  // parec and ffmpeg.
  std::vector<pid_t> pids() const {
    auto a = children(shell_.pid(), "parec");
    const auto b = children(shell_.pid(), "ffmpeg");
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  double cpu() const {
    double sum = 0;
    for (pid_t p : pids()) sum += cpu_seconds(p);
    return sum;
  }
  void stop() { shell_.stop(); }

 private:
  Child shell_;
};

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

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// What one stretch measured.
struct Stretch {
  Watch program, web;
  std::map<std::string, double> threads;  // program's threads by name: CPU seconds in the stretch
  std::vector<double> plain_cpu;          // each plain recorder's CPU seconds in the stretch
  double minutes = 0, load_min = 1e9, load_max = 0;
  double plain_per_minute() const {
    double sum = 0;
    for (double c : plain_cpu) sum += c;
    return minutes > 0 ? sum / minutes : 0;
  }
};

// Watches the program and its web process (and the plain recorders, when given) for
// `minutes`, calling `tick` each second.
Stretch watch(World& world, double minutes, const std::vector<PlainRecorder*>& plain = {},
              const std::function<void()>& tick = [] {}) {
  Stretch st;
  const pid_t pid = world.program_pid();
  const auto webs = children(pid, "WebKitWebProces");
  std::vector<double> plain_start;
  for (auto* r : plain) plain_start.push_back(r->cpu());
  const auto threads_start = thread_cpu(pid);
  st.program.begin(pid);
  if (!webs.empty()) st.web.begin(webs.front());
  const double start = wall_ms(), end = start + minutes * 60000;
  for (double next = wall_ms(); next < end; next += 1000) {
    const double left = next - wall_ms();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(left)));
    st.program.sample();
    if (st.web.pid > 0) st.web.sample();
    const double load = load_average();
    st.load_min = std::min(st.load_min, load);
    st.load_max = std::max(st.load_max, load);
    tick();
  }
  st.program.end();
  if (st.web.pid > 0) st.web.end();
  for (size_t i = 0; i < plain.size(); ++i) st.plain_cpu.push_back(plain[i]->cpu() - plain_start[i]);
  st.threads = thread_cpu(pid);
  for (auto& [name, cpu] : st.threads) {
    const auto was = threads_start.find(name);
    if (was != threads_start.end()) cpu -= was->second;
  }
  st.minutes = (wall_ms() - start) / 60000;
  return st;
}

void report(benchmark::State& state, const std::string& stage, const Stretch& st) {
  report(state, stage, "program", st.program);
  if (st.web.pid > 0) report(state, stage, "web_process", st.web);
  std::printf("%-9s load average %.1f-%.1f\n", stage.c_str(), st.load_min, st.load_max);
  if (!st.plain_cpu.empty()) {
    const double plain = st.plain_per_minute();
    const double ratio = plain > 0 ? st.program.cpu_per_minute() / plain : 0;
    state.counters[stage + "_plain_recorders_cpu_s_per_min"] = plain;
    state.counters[stage + "_program_over_plain"] = ratio;
    std::printf("%-9s plain recorders (parec + ffmpeg, tutor %.2f + mic %.2f) CPU %.2f s/min; program / plain %.2f\n",
                stage.c_str(), st.plain_cpu[0] / st.minutes, st.plain_cpu[1] / st.minutes, plain, ratio);
  }
  std::vector<std::pair<double, std::string>> by_cpu;
  for (const auto& [name, cpu] : st.threads)
    if (cpu / st.minutes >= 0.05) by_cpu.emplace_back(cpu / st.minutes, name);
  std::sort(by_cpu.rbegin(), by_cpu.rend());
  std::printf("%-9s program threads (s/min):", stage.c_str());
  for (const auto& [cpu, name] : by_cpu) std::printf(" %s %.2f;", name.c_str(), cpu);
  std::printf("\n");
}

// Speech into both sides, each phrase again as soon as it has ended.
class Speech {
 public:
  Speech(World& world, const Phrase& tutor, const Phrase& student) : world_(world), tutor_(tutor), student_(student) {}
  ~Speech() { stop(); }
  void keep_playing() {
    if (tutor_player_.pid() <= 0 || ::waitpid(tutor_player_.pid(), nullptr, WNOHANG) != 0) {
      tutor_player_ = Child();
      tutor_player_ = world_.sound().play("vr_speakers", tutor_.wav);
    }
    if (student_player_.pid() <= 0 || ::waitpid(student_player_.pid(), nullptr, WNOHANG) != 0) {
      student_player_ = Child();
      student_player_ = world_.sound().play("vr_mic_feed", student_.wav);
    }
  }
  void stop() {
    tutor_player_.stop();
    student_player_.stop();
  }

 private:
  World& world_;
  const Phrase& tutor_;
  const Phrase& student_;
  Child tutor_player_, student_player_;
};

// Records both sides for `minutes` beside the two plain recorders; reports it under
// `stage`. False (with the reason in `why`) when the page would not record or stop.
bool record(benchmark::State& state, World& world, const std::string& stage, double minutes, const Phrase& tutor,
            const Phrase& student, std::string& why) {
  if (!world.click(".record-button-vinyl") || !world.wait_for(".session-view--recording")) {
    why = "no recording";
    return false;
  }
  Speech speech(world, tutor, student);
  speech.keep_playing();
  PlainRecorder plain_tutor(world.sound().address(), "vr_speakers.monitor", world.dir() / (stage + "-plain-tab.webm"),
                            world.dir() / "plain.log");
  PlainRecorder plain_mic(world.sound().address(), "vr_virtual_mic", world.dir() / (stage + "-plain-mic.webm"),
                          world.dir() / "plain.log");
  const double recording_started = wall_ms();
  const Stretch st = watch(world, minutes, {&plain_tutor, &plain_mic}, [&] { speech.keep_playing(); });
  const double recorded_s = (wall_ms() - recording_started) / 1000;
  speech.stop();
  plain_tutor.stop();
  plain_mic.stop();
  report(state, stage, st);

  if (!world.click(".stop-button") || !world.wait_for(".confirm-overlay.visible", 60s)) {
    why = "no stop";
    return false;
  }
  const double nominal = 64000.0 / 8 * recorded_s;
  for (const auto& [side, files] : {std::pair{"tab", world.tab_files()}, std::pair{"mic", world.mic_files()}}) {
    std::error_code ec;
    // The newest file: the stretch's own.
    fs::path newest;
    for (const auto& f : files)
      if (newest.empty() || fs::last_write_time(f, ec) > fs::last_write_time(newest, ec)) newest = f;
    const double bytes = newest.empty() ? 0 : static_cast<double>(fs::file_size(newest, ec));
    state.counters[stage + "_" + side + "_file_mb"] = bytes / 1e6;
    state.counters[stage + "_" + side + "_file_vs_64kbps"] = bytes / nominal;
    std::printf("%-9s %s track: %.2f MB for %.0f s, %.2f of 64 kbit/s\n", stage.c_str(), side, bytes / 1e6, recorded_s,
                bytes / nominal);
  }
  return true;
}

void BM_Soak(benchmark::State& state) {
  const double minutes = minutes_from("VR_SOAK_MINUTES", 10);
  const double idle_minutes = minutes_from("VR_SOAK_IDLE_MINUTES", minutes);
  const double reduced_minutes = minutes_from("VR_SOAK_REDUCED_MINUTES", 3);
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

    const Stretch idle = watch(world, idle_minutes);
    report(state, "idle", "program", idle.program);
    if (idle.web.pid > 0) report(state, "idle", "web_process", idle.web);

    std::string why;
    if (!record(state, world, "recording", minutes, *tutor, *student, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    if (reduced_minutes <= 0) continue;

    // The same again with the desktop's animations off: GTK's setting, which the web
    // view turns into prefers-reduced-motion. Read at start, so the program restarts.
    if (!world.kill_program()) {
      state.SkipWithError("could not restart the program");
      return;
    }
    fs::create_directories(world.dir() / "config" / "gtk-3.0");
    write_text(world.dir() / "config" / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-enable-animations=false\n");
    if (!world.start_program() || !world.wait_for(".setup-view", 60s)) {
      state.SkipWithError(("no program after the restart: " + world.problem()).c_str());
      return;
    }
    const auto reduced = world.js("return matchMedia('(prefers-reduced-motion: reduce)').matches;");
    if (!reduced || !reduced->is_bool() || !reduced->as_bool()) {
      state.SkipWithError("the page does not prefer reduced motion after the restart");
      return;
    }
    if (!record(state, world, "reduced", reduced_minutes, *tutor, *student, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
