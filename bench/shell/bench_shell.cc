// The desktop shell against the headless runner, in one run:
// - BM_StartToFirstPaint: from the program's process start (its /proc start time) to
//   the page's first animation frame (the page stamps it), each iteration a fresh
//   program under Xvfb started by WebKitWebDriver;
// - BM_WindowRoundTrip: one command that answers at once (open_screen_recording_settings),
//   invoked by the page and awaited, 1,000 times in a row;
// - BM_RunnerRoundTrip: the same command through ipc-runner's pipes, one line out and
//   its answer back, 1,000 times in a row.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "shell/window_harness.h"

namespace {

using namespace vr::testing_support;

// Both round-trip benchmarks divide a batch's elapsed time by this count, so their figures stay
// comparable and the cost of reading the clock is spread over the batch.
constexpr int kRoundTrips = 1000;

// A private X server and driver for the whole run.
struct Desk {
  // Members are destroyed in reverse order, so the folder holding the logs and home directory goes
  // last, after the driver and the X server.
  TempFolder dir;
  std::unique_ptr<Xvfb> x;
  Child driver;
  std::unique_ptr<WebDriver> wd;
  pid_t driver_pid = -1;

  Desk() {
    x = std::make_unique<Xvfb>(dir / "xvfb.log");
    std::filesystem::create_directories(dir / "home");
    const int port = free_loopback_port();
    driver = Child({"WebKitWebDriver", "--port=" + std::to_string(port)},
                   {{"DISPLAY", x->display()},
                    {"HOME", (dir / "home").string()},
                    {"XDG_DATA_HOME", (dir / "data").string()},
                    {"XDG_CACHE_HOME", (dir / "cache").string()},
                    {"XDG_RUNTIME_DIR", ""},
                    {"DBUS_SESSION_BUS_ADDRESS", ""},
                    {"TMPDIR", dir.path().string()}},
                   dir / "program.log");
    driver_pid = driver.pid();
    wd = std::make_unique<WebDriver>(port);
    // Holds construction until the driver answers, so the first new_session has something to talk
    // to.
    wait_until([&] { return wd->ready(); });
  }
};

// Built on the first call and then shared by both window benchmarks; a run of the runner benchmark
// alone never starts it.
Desk& desk() {
  static Desk d;
  return d;
}

// Wall-clock milliseconds at which a process started (10 ms resolution).
double process_start_wall_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The second field, the program name in parentheses, may itself hold spaces or parentheses, so
  // splitting starts after the last ')' and its space, at field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Field 22 is the start time in clock ticks since boot.
  for (int i = 3; i <= 22; ++i) {
    rest >> field;
    if (i == 22) start_ticks = std::stoull(field);
  }
  timespec boot, wall;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  const double boot_ms = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
  const double wall_ms = wall.tv_sec * 1e3 + wall.tv_nsec / 1e6;
  // The process's age is subtracted from the wall clock. At 100 ticks a second, start tick 12345
  // is 123,450 ms after boot; with boot_ms at 125,000 the process began 1,550 ms before wall_ms.
  return wall_ms - (boot_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// On success the session stays open, and the caller has to end it.
bool start_page(WebDriver& wd) {
  if (!wd.new_session(VR_TEST_PROGRAM)) return false;
  return wait_until([&] {
    auto v = wd.execute("return typeof window.vtFirstFrame === 'number';");
    return v && v->is_bool() && v->as_bool();
  });
}

void BM_StartToFirstPaint(benchmark::State& state) {
  Desk& d = desk();
  for (auto _ : state) {
    if (!start_page(*d.wd)) {
      state.SkipWithError(("no page: " + d.wd->last_error()).c_str());
      break;
    }
    // Looked up while the session is still open, since the start time is read from the live
    // process's /proc entry.
    const pid_t pid = program_pid(d.driver_pid);
    const double started = process_start_wall_ms(pid);
    const double painted = d.wd->execute("return vtFirstFrame;")->as_f64();
    state.SetIterationTime((painted - started) / 1e3);
    d.wd->end_session();
  }
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_WindowRoundTrip(benchmark::State& state) {
  Desk& d = desk();
  if (!start_page(*d.wd)) {
    state.SkipWithError("no page");
    return;
  }
  // Each invoke waits for the previous promise, so calls never overlap. One rejection skips the
  // rest and reports -1, which the loop below treats as failure.
  const std::string script = R"(
    const t0 = performance.now();
    let chain = Promise.resolve();
    for (let i = 0; i < )" + std::to_string(kRoundTrips) + R"(; i++) chain = chain.then(() => vt.invoke("open_screen_recording_settings"));
    chain.then(() => done(performance.now() - t0), (e) => done(-1));
  )";
  for (auto _ : state) {
    auto ms = d.wd->execute_async(script);
    if (!ms || ms->as_f64() < 0) {
      state.SkipWithError("round trips failed");
      break;
    }
    // A batch of 250 ms gives 0.00025 s, shown as 250 microseconds.
    state.SetIterationTime(ms->as_f64() / 1e3 / kRoundTrips);
  }
  d.wd->end_session();
}
BENCHMARK(BM_WindowRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_RunnerRoundTrip(benchmark::State& state) {
  int in[2], out[2];
  // Close-on-exec keeps the runner from inheriting the original pipe ends; the copies made by dup2
  // on 0 and 1 lose the flag and survive. Otherwise the runner would hold a write end of its own
  // stdin and never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* path = VR_IPC_RUNNER_PATH;
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, path, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The reader owns out[0] from here. With the parent's out[1] closed, a runner that exits makes
  // fgets return null instead of blocking.
  FILE* reader = ::fdopen(out[0], "r");
  char line[4096];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      const std::string req = R"({"id":)" + std::to_string(i) + R"(,"cmd":"open_screen_recording_settings","args":{}})" "\n";
      // Reading each answer before the next write keeps one request in flight, so the pipes cannot
      // fill up.
      if (::write(in[1], req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
          std::fgets(line, sizeof line, reader) == nullptr) {
        state.SkipWithError("runner failed");
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kRoundTrips);
  }
  ::close(in[1]);
  // The runner's stdin is closed before the wait, so a runner still reading gets end of input
  // rather than leaving waitpid blocked.
  std::fclose(reader);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RunnerRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
