// Where the same sound lands in the tutor's and the microphone's tracks, for each
// rate a microphone comes in: both captures through the headless runner on a private
// sound server whose microphone hears the tutor's output (tests/pulse/
// track_alignment.h). Prints the offset (microphone minus tutor) per rate with the
// machine's load beside it. VR_ALIGN_ROUNDS (default 3) recordings per rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/temp_folder.h"
#include "pulse/track_alignment.h"

namespace {

using vr::pulse_test::PrivatePulseServer;

void BM_TrackOffset(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  const char* r = std::getenv("VR_ALIGN_ROUNDS");
  const int rounds = r != nullptr && *r != '\0' ? std::max(1, std::atoi(r)) : 3;
  for (auto _ : state) {
    PrivatePulseServer server("bench-align");
    if (!server.ok()) {
      state.SkipWithError("cannot start a private sound server");
      return;
    }
    std::vector<double> offsets;
    double load = 0;
    for (int i = 0; i < rounds; ++i) {
      vr::testing_support::TempFolder tmp;
      load = std::max(load, vr::pulse_test::load_average());
      auto m = vr::pulse_test::measure_track_offsets(server, tmp.path(), VR_IPC_RUNNER_PATH, rate);
      if (!m.failure.empty()) {
        state.SkipWithError(m.failure.c_str());
        return;
      }
      offsets.push_back(m.median());
    }
    std::sort(offsets.begin(), offsets.end());
    state.counters["offset_ms"] = offsets[offsets.size() / 2];
    state.counters["min_ms"] = offsets.front();
    state.counters["max_ms"] = offsets.back();
    state.counters["load"] = load;
  }
}
BENCHMARK(BM_TrackOffset)
    ->ArgName("mic_hz")
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(22050)
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The private servers live in folders beside this one's state.
  std::string state = "/tmp/vr-bench-pulse-" + std::to_string(::getpid());
  ::setenv("VR_PULSE_STATE", state.c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
