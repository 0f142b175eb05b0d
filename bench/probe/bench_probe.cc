// Read-back probe benchmarks, on files written by the real encoder pipeline:
// - throughput on a 10-minute recording against a bare libopus decode loop over the
//   same packets (the probe's floor), five rounds alternating which goes first, medians;
// - a 3-hour recording with and without decoding threads against that loop;
// - peak heap use while probing a 10-minute and a 3-hour recording: the probe reads
//   through a fixed buffer and decodes into one fixed buffer, so the two must match.
// The recordings are written once per run into a private temp folder, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <unistd.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "encoder/pipeline.h"
#include "encoder/probe/probe.h"

// --- heap accounting: every operator new/delete of the process ---

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(size_t n) {
  int64_t live = g_live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}
}  // namespace

// Each block carries its size in a 16-byte header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using vr::UniqueFd;
namespace enc = vr::encoder;

fs::path g_dir;
std::map<int, fs::path> g_files;  // minutes -> file

// A recording of `minutes` of a quiet tone through the real pipeline.
fs::path recording(int minutes) {
  auto it = g_files.find(minutes);
  if (it != g_files.end()) return it->second;
  fs::path path = g_dir / (std::to_string(minutes) + "min.webm");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto pipeline = enc::spawn_encoder_pipeline(enc::recording_encoder_config(), std::move(fd), path);
  if (!pipeline) {
    std::fprintf(stderr, "pipeline: %s\n", pipeline.error().c_str());
    std::exit(1);
  }
  const uint64_t total = static_cast<uint64_t>(minutes) * 60 * 48000;
  std::vector<float> block(48000);
  uint64_t t = 0;
  for (uint64_t done = 0; done < total; done += block.size()) {
    for (float& s : block) s = 0.01f * static_cast<float>((t++ % 109) / 109.0 - 0.5);
    pipeline->send(enc::EncoderMessage::samples(block));
  }
  enc::PipelineResult r = enc::stop_encoder_pipeline(*pipeline);
  if (r.error) {
    std::fprintf(stderr, "pipeline: %s\n", r.error->c_str());
    std::exit(1);
  }
  g_files[minutes] = path;
  return path;
}

// The Opus packets of a file, collected once for the bare decode loop.
class PacketCollector final : public webm::Callback {
 public:
  webm::Status OnFrame(const webm::FrameMetadata& m, webm::Reader* reader, std::uint64_t* remaining) override {
    std::vector<uint8_t> p(m.size);
    while (*remaining > 0) {
      uint64_t got = 0;
      webm::Status s = reader->Read(*remaining, p.data() + (m.size - *remaining), &got);
      *remaining -= got;
      if (!s.ok()) return s;
    }
    packets.push_back(std::move(p));
    return webm::Status(webm::Status::kOkCompleted);
  }
  std::vector<std::vector<uint8_t>> packets;
};

std::vector<std::vector<uint8_t>> packets_of(const fs::path& path) {
  PacketCollector c;
  webm::FileReader reader(std::fopen(path.c_str(), "rb"));
  webm::WebmParser parser;
  parser.Feed(&c, &reader);
  return std::move(c.packets);
}

double bare_decode_seconds(const std::vector<std::vector<uint8_t>>& packets) {
  int error = 0;
  OpusDecoder* d = opus_decoder_create(48000, 1, &error);
  std::vector<float> pcm(5760);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t samples = 0;
  for (const auto& p : packets) {
    samples += static_cast<uint64_t>(
        opus_decode_float(d, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0));
  }
  auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(samples);
  opus_decoder_destroy(d);
  return std::chrono::duration<double>(t1 - t0).count();
}

vr::messages::ProbeResult probe_file(const fs::path& path, enc::ProbeOptions options = {}) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const vr::MonotonicClock& clock = vr::system_monotonic_clock();
  return enc::probe_artifact_handle(fd, clock.now() + std::chrono::hours(1), clock, options);
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A 3-hour recording: the probe as the product runs it (its reading thread and
// `decode_threads` decoding threads, one per processor), and with no decoding thread
// (reading and decoding on the calling thread, as on a one-core machine), each against
// the bare decode loop on the same packets (one thread; the packets are read into
// memory before it is timed). Five rounds, each taking the three in a different order;
// medians.
void BM_ProbeThreeHoursVsBareDecode(benchmark::State& state) {
  constexpr int kRounds = 5;
  const fs::path file = recording(180);
  std::vector<double> parallel, inline_s, bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        vr::messages::ProbeResult r;
        switch ((round + k) % 3) {
          case 0: {
            const auto packets = packets_of(file);
            bare.push_back(bare_decode_seconds(packets));
            continue;
          }
          case 1:
            parallel.push_back(seconds_of([&] { r = probe_file(file); }));
            break;
          default:
            inline_s.push_back(seconds_of([&] { r = probe_file(file, enc::ProbeOptions{0}); }));
            break;
        }
        if (r.kind != vr::messages::ProbeResult::Kind::kValid) state.SkipWithError(("probe: " + r.detail).c_str());
      }
    }
  }
  state.counters["rounds"] = kRounds;
  state.counters["decode_threads"] = enc::default_probe_decode_threads();
  state.counters["one_thread_probe_decode_threads"] = 0;
  state.counters["bare_threads"] = 1;
  state.counters["probe_s"] = median_of(parallel);
  state.counters["one_thread_probe_s"] = median_of(inline_s);
  state.counters["bare_decode_s"] = median_of(bare);
  state.counters["bare_over_probe"] = median_of(bare) / median_of(parallel);
  state.counters["bare_over_one_thread_probe"] = median_of(bare) / median_of(inline_s);
}
BENCHMARK(BM_ProbeThreeHoursVsBareDecode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A 10-minute recording: the probe against the bare decode loop on the same packets,
// five rounds alternating which goes first; medians.
void BM_ProbeTenMinutesVsBareDecode(benchmark::State& state) {
  constexpr int kRounds = 5;
  const fs::path file = recording(10);
  const auto packets = packets_of(file);
  std::vector<double> probe, bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto run_probe = [&] {
        vr::messages::ProbeResult r;
        probe.push_back(seconds_of([&] { r = probe_file(file); }));
        if (r.kind != vr::messages::ProbeResult::Kind::kValid) state.SkipWithError(("probe: " + r.detail).c_str());
      };
      if (round % 2 == 0) {
        run_probe();
        bare.push_back(bare_decode_seconds(packets));
      } else {
        bare.push_back(bare_decode_seconds(packets));
        run_probe();
      }
    }
  }
  state.counters["rounds"] = kRounds;
  state.counters["probe_s"] = median_of(probe);
  state.counters["bare_decode_s"] = median_of(bare);
  state.counters["probe_over_decode"] = median_of(probe) / median_of(bare);
  state.counters["probe_x_realtime"] = 600.0 / median_of(probe);
  state.counters["packets"] = static_cast<double>(packets.size());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_ProbeTenMinutesVsBareDecode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Peak heap above the level before the call, while probing a recording of `minutes`.
void BM_ProbePeakHeap(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path file = recording(minutes);
  int64_t peak_above = 0;
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    auto r = probe_file(file);
    if (r.kind != vr::messages::ProbeResult::Kind::kValid) state.SkipWithError(("probe: " + r.detail).c_str());
    peak_above = std::max(peak_above, g_peak.load() - before);
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_above);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_ProbePeakHeap)->Arg(10)->Arg(180)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "bench-probe-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
