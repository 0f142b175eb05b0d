// webm-tool encode as a whole process, timed from outside (wall time, and CPU time and
// peak resident memory of the child from wait4):
// - 10 minutes of 44.1 kHz stereo against ffmpeg's libopus encode of the same input
//   to 48 kHz mono at 64 kbit/s, five pairs, each pair alternating which goes first;
//   medians by wall time and by CPU time;
// - peak memory for a 3-hour input (48 kHz mono, silence) and for 192 KB of input at
//   1 Hz, whose output reaches the 3-hour cap.
// Inputs are written into a private temp folder, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
fs::path g_dir;

struct RunFigures {
  double wall_s = -1;
  double cpu_s = 0;  // user + system
  double peak_mib = 0;
  int status = -1;
};

// Runs `argv` with its output discarded.
RunFigures run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  RunFigures f;
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return f;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return f;
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  f.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  f.status = status;
  return f;
}

bool have_ffmpeg() { return run({"ffmpeg", "-version"}).status == 0; }

// Raw little-endian f32 frames of a speech-like signal, written in pieces.
fs::path input_file(const std::string& name, uint32_t rate, uint16_t channels, double seconds) {
  const fs::path path = g_dir / name;
  if (fs::exists(path)) return path;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const auto frames = static_cast<size_t>(rate * seconds);
  std::vector<float> buf;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * t);
    const double v = env * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                            0.15 * std::sin(2 * std::numbers::pi * 660 * t));
    for (uint16_t c = 0; c < channels; ++c) buf.push_back(static_cast<float>(v) + noise(rng));
    if (buf.size() >= 1 << 16) {
      std::fwrite(buf.data(), sizeof(float), buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), sizeof(float), buf.size(), f);
  std::fclose(f);
  return path;
}

// A file of `bytes` zeros that takes no room on disk.
fs::path sparse_file(const std::string& name, uint64_t bytes) {
  const fs::path path = g_dir / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::exit(1);
  ::close(fd);
  return path;
}

RunFigures encode(const fs::path& in, uint32_t rate, uint16_t channels) {
  const fs::path out = g_dir / "out.webm";
  fs::remove(out);
  RunFigures f = run({WEBM_TOOL_PATH, "encode", "--rate", std::to_string(rate), "--channels",
                      std::to_string(channels), in.string(), out.string()});
  fs::remove(out);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_WebmToolVsFfmpegTenMinutes(benchmark::State& state) {
  if (!have_ffmpeg()) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const fs::path in = input_file("ten-minutes-44k-stereo.f32", 44100, 2, 600);
  const fs::path ff_out = g_dir / "ffmpeg.webm";
  std::vector<double> tool, ff, tool_cpu, ff_cpu, tool_mib, ff_mib;
  const auto run_ffmpeg = [&] {
    return run({"ffmpeg", "-nostdin", "-y", "-f", "f32le", "-ar", "44100", "-ac", "2", "-i", in.string(), "-ac", "1",
                "-ar", "48000", "-c:a", "libopus", "-b:a", "64k", ff_out.string()});
  };
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      RunFigures a, b;
      if (i % 2 == 0) {
        a = encode(in, 44100, 2);
        b = run_ffmpeg();
      } else {
        b = run_ffmpeg();
        a = encode(in, 44100, 2);
      }
      if (a.status != 0 || b.status != 0) {
        state.SkipWithError("an encode failed");
        return;
      }
      tool.push_back(a.wall_s);
      ff.push_back(b.wall_s);
      tool_cpu.push_back(a.cpu_s);
      ff_cpu.push_back(b.cpu_s);
      tool_mib.push_back(a.peak_mib);
      ff_mib.push_back(b.peak_mib);
    }
  }
  fs::remove(ff_out);
  state.counters["tool_s"] = median(tool);
  state.counters["ffmpeg_s"] = median(ff);
  state.counters["ffmpeg_over_tool"] = median(ff) / median(tool);
  state.counters["tool_cpu_s"] = median(tool_cpu);
  state.counters["ffmpeg_cpu_s"] = median(ff_cpu);
  state.counters["ffmpeg_over_tool_cpu"] = median(ff_cpu) / median(tool_cpu);
  state.counters["tool_peak_MiB"] = median(tool_mib);
  state.counters["ffmpeg_peak_MiB"] = median(ff_mib);
}
BENCHMARK(BM_WebmToolVsFfmpegTenMinutes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak memory must not follow the input's length: a 3-hour input, and 192 KB at
// 1 Hz (each input frame becomes a second of output, so the cap ends it).
void BM_WebmToolPeakMemory(benchmark::State& state) {
  const bool one_hertz = state.range(0) == 1;
  const fs::path in = one_hertz ? sparse_file("one-hertz.f32", 192 * 1024)
                                : sparse_file("three-hours-48k-mono.f32", uint64_t{48000} * 10800 * 4);
  RunFigures f;
  for (auto _ : state) f = encode(in, one_hertz ? 1 : 48000, 1);
  if (f.status != 0) state.SkipWithError("encode failed");
  state.counters["peak_MiB"] = f.peak_mib;
  state.counters["wall_s"] = f.wall_s;
}
BENCHMARK(BM_WebmToolPeakMemory)
    ->ArgName("one_hertz")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "bench-webm-tool-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
