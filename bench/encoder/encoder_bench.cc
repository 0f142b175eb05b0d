// Encoder throughput, in times real time:
//  - the encoder pipeline (thread, Opus, WebM file) on 60 s of 48 kHz mono, against a
//    bare libopus encode loop over the same samples in the same run;
//  - the per-stream normalizer fed 10 ms blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "encoder/normalize.h"
#include "encoder/pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace enc = vr::encoder;

constexpr double kPipelineSeconds = 60.0;

// Speech-like test signal: a few partials with a slow envelope, plus a little noise.
std::vector<float> test_signal(uint32_t rate, double seconds, uint16_t channels = 1) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * t);
    const double v = env * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                            0.15 * std::sin(2 * std::numbers::pi * 660 * t) +
                            0.05 * std::sin(2 * std::numbers::pi * 1870 * t));
    for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

const std::vector<float>& pipeline_signal() {
  static const std::vector<float> s = test_signal(48000, kPipelineSeconds);
  return s;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vr-bench-encoder-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opus alone: the same settings as the recording encoder, no thread, no container.
double bare_opus_seconds(const std::vector<float>& pcm) {
  int code = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &code);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(64000));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  std::vector<unsigned char> out(4000);
  const auto t0 = Clock::now();
  for (size_t off = 0; off + 960 <= pcm.size(); off += 960) {
    benchmark::DoNotOptimize(opus_encode_float(e, pcm.data() + off, 960, out.data(), 4000));
  }
  const auto t1 = Clock::now();
  opus_encoder_destroy(e);
  return std::chrono::duration<double>(t1 - t0).count();
}

double pipeline_seconds(const std::vector<float>& pcm, const std::filesystem::path& file) {
  vr::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const auto t0 = Clock::now();
  auto p = enc::spawn_encoder_pipeline(enc::recording_encoder_config(), std::move(fd), file);
  if (!p) return -1;
  for (size_t off = 0; off < pcm.size(); off += 480) {  // 10 ms blocks
    const size_t n = std::min<size_t>(480, pcm.size() - off);
    p->send(enc::EncoderMessage::samples(std::vector<float>(pcm.begin() + off, pcm.begin() + off + n)));
  }
  p->send(enc::EncoderMessage::finish());
  auto r = enc::stop_encoder_pipeline(*p);
  const auto t1 = Clock::now();
  if (r.error) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_EncoderPipeline(benchmark::State& state) {
  const auto& pcm = pipeline_signal();
  ScratchDir dir;
  double bare = 1e9;
  for (int i = 0; i < 3; ++i) bare = std::min(bare, bare_opus_seconds(pcm));
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto file = dir.path() / ("run-" + std::to_string(runs) + ".webm");
    const double s = pipeline_seconds(pcm, file);
    if (s < 0) {
      state.SkipWithError("pipeline failed");
      return;
    }
    state.SetIterationTime(s);
    total += s;
    ++runs;
    std::filesystem::remove(file);
  }
  const double mean = total / runs;
  state.counters["x_realtime"] = kPipelineSeconds / mean;
  state.counters["bare_opus_x_realtime"] = kPipelineSeconds / bare;
  state.counters["pipeline_vs_bare"] = bare / mean;
}
BENCHMARK(BM_EncoderPipeline)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BareOpusEncode(benchmark::State& state) {
  const auto& pcm = pipeline_signal();
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double s = bare_opus_seconds(pcm);
    state.SetIterationTime(s);
    total += s;
    ++runs;
  }
  state.counters["x_realtime"] = kPipelineSeconds / (total / runs);
}
BENCHMARK(BM_BareOpusEncode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The per-stream normalizer on 10 s of input in 10 ms blocks.
void BM_StreamNormalizer(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint16_t>(state.range(1));
  constexpr double kSeconds = 10.0;
  const auto input = test_signal(rate, kSeconds, channels);
  const size_t block = static_cast<size_t>(rate / 100) * channels;
  uint64_t produced = 0;
  double elapsed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto n = enc::StreamNormalizer::create(rate, channels);
    if (!n) {
      state.SkipWithError(n.error().c_str());
      return;
    }
    for (size_t off = 0; off < input.size(); off += block) {
      const size_t len = std::min(block, input.size() - off);
      auto out = n->push(std::span<const float>(input).subspan(off, len));
      benchmark::DoNotOptimize(out->data());
    }
    auto tail = n->finish();
    produced = n->output_samples();
    benchmark::DoNotOptimize(tail->data());
    elapsed += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["x_realtime"] = kSeconds * static_cast<double>(state.iterations()) / elapsed;
  state.counters["output_samples"] = static_cast<double>(produced);
}
BENCHMARK(BM_StreamNormalizer)
    ->Args({44100, 2})
    ->Args({16000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
