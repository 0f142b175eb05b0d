// Encoder throughput, in times real time:
//  - the encoder pipeline (thread, Opus, WebM file) on 60 s of 48 kHz mono against a
//    bare libopus encode loop, and on 44.1 kHz stereo through the normalizer against
//    bare soxr plus bare libopus, medians of five taken in turns in the same run;
//  - the same pipeline fed 10 ms blocks at real-time spacing: encoder CPU per second,
//    median of five runs taken in turns with the bare loop at the same pace;
// Each pair of runs alternates which side goes first.
//  - the per-stream normalizer fed 10 ms blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <unistd.h>

#include <soxr.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <thread>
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

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

// soxr alone: the normalizer's converter settings on the folded signal, 10 ms blocks.
double bare_soxr_seconds(const std::vector<float>& mono, uint32_t rate) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t e = nullptr;
  soxr_t s = soxr_create(rate, 48000, 1, &e, &io, &quality, &runtime);
  std::vector<float> out(2000);
  const size_t block = rate / 100;
  const auto t0 = Clock::now();
  for (size_t off = 0; off < mono.size(); off += block) {
    const size_t n = std::min(block, mono.size() - off);
    size_t idone = 0, odone = 0;
    soxr_process(s, mono.data() + off, n, &idone, out.data(), out.size(), &odone);
    benchmark::DoNotOptimize(out.data());
  }
  const auto t1 = Clock::now();
  soxr_delete(s);
  return std::chrono::duration<double>(t1 - t0).count();
}

std::vector<float> fold(const std::vector<float>& stereo) {
  std::vector<float> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  return mono;
}

// The capture side as a recording runs it: 10 ms device blocks through the stream's
// normalizer (when the device is not 48 kHz mono) into the pipeline's block pool.
double pipeline_seconds(const std::vector<float>& input, uint32_t rate, uint16_t channels,
                        const std::filesystem::path& file) {
  vr::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const auto t0 = Clock::now();
  auto p = enc::spawn_encoder_pipeline(enc::recording_encoder_config(), std::move(fd), file);
  if (!p) return -1;
  auto n = enc::StreamNormalizer::create(rate, channels);
  if (!n) return -1;
  std::vector<float> out;
  const size_t block = static_cast<size_t>(rate / 100) * channels;
  for (size_t off = 0; off < input.size(); off += block) {
    const size_t len = std::min(block, input.size() - off);
    const std::span<const float> in(input.data() + off, len);
    if (rate == 48000 && channels == 1) {
      p->send_samples(in);
    } else {
      if (!n->push_into(in, out)) return -1;
      p->send_samples(out);
    }
  }
  if (auto tail = n->finish(); tail && !tail->empty()) p->send_samples(*tail);
  p->send(enc::EncoderMessage::finish());
  auto r = enc::stop_encoder_pipeline(*p);
  const auto t1 = Clock::now();
  if (r.error) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The pipeline against the bare library loops on the same audio and settings, in
// turns within one run, each side's median of five. 48 kHz mono goes straight to the
// encoder (against bare libopus); 44.1 kHz stereo goes through the normalizer
// (against bare soxr plus bare libopus).
void BM_EncoderPipelineVsBare(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint16_t>(state.range(1));
  const std::vector<float> input = test_signal(rate, kPipelineSeconds, channels);
  const std::vector<float> mono = channels == 2 ? fold(input) : std::vector<float>{};
  // The bare encoder gets what the normalizer makes of the input.
  std::vector<float> pcm48 = input;
  if (rate != 48000 || channels != 1) {
    auto n = enc::normalize_to_48k_mono(input, rate, channels);
    pcm48 = std::move(*n);
  }
  ScratchDir dir;
  std::vector<double> pipe, bare, pipe_cpu, bare_cpu;
  int runs = 0;
  bool failed = false;
  const auto run_pipeline = [&] {
    const auto file = dir.path() / ("run-" + std::to_string(runs++) + ".webm");
    const double c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double s = pipeline_seconds(input, rate, channels, file);
    pipe_cpu.push_back(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0);
    failed = failed || s < 0;
    std::filesystem::remove(file);
    pipe.push_back(s);
  };
  const auto run_bare = [&] {
    const double b0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    double b = bare_opus_seconds(pcm48);
    if (rate != 48000 || channels != 1) b += bare_soxr_seconds(mono.empty() ? input : mono, rate);
    bare_cpu.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - b0);
    bare.push_back(b);
  };
  for (auto _ : state) {
    // Turns alternate which side goes first, so neither always meets a warm (or a
    // cold) cache and frequency.
    for (int i = 0; i < 5 && !failed; ++i) {
      if (i % 2 == 0) {
        run_pipeline();
        run_bare();
      } else {
        run_bare();
        run_pipeline();
      }
    }
    if (failed) {
      state.SkipWithError("pipeline failed");
      return;
    }
    state.SetIterationTime(median(pipe));
  }
  // Wall time (the pipeline's threads overlap) and CPU time (every thread counted;
  // steadier on a busy machine).
  state.counters["pipeline_x_realtime"] = kPipelineSeconds / median(pipe);
  state.counters["bare_x_realtime"] = kPipelineSeconds / median(bare);
  state.counters["pipeline_vs_bare"] = median(bare) / median(pipe);
  state.counters["pipeline_vs_bare_cpu"] = median(bare_cpu) / median(pipe_cpu);
}
BENCHMARK(BM_EncoderPipelineVsBare)
    ->Args({48000, 1})
    ->Args({44100, 2})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Threads of this process now.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The bare loop at real-time pace: 10 ms blocks arrive at real-time spacing and each
// 20 ms frame is encoded once its second block is in. Its CPU time.
double paced_bare_opus_cpu(const std::vector<float>& pcm) {
  int code = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &code);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(64000));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  std::vector<unsigned char> out(4000);
  const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  auto next = Clock::now();
  for (size_t off = 0; off + 480 <= pcm.size(); off += 480) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(10);
    if ((off / 480) % 2 == 1) benchmark::DoNotOptimize(opus_encode_float(e, pcm.data() + off - 480, 960, out.data(), 4000));
  }
  const double c1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  opus_encoder_destroy(e);
  return c1 - c0;
}

// Live pacing: 10 ms blocks at real-time spacing for 5 s. The encoder's CPU time (the
// process's less the feeding thread's: every thread the pipeline starts, from its start
// to its finalize) per second of audio, against the bare loop's CPU time per second of
// audio on the same samples at the same pace. Five runs of each, in turns, alternating
// which goes first; medians.
void BM_EncoderPipelinePaced(benchmark::State& state) {
  constexpr double kSeconds = 5.0;
  constexpr int kRuns = 5;
  const std::vector<float> pcm = test_signal(48000, kSeconds);
  ScratchDir dir;
  std::vector<double> encoder_cpu, bare;
  int pipeline_threads = 0;
  bool failed = false;
  const auto run_pipeline = [&] {
    const auto file = dir.path() / "paced.webm";
    const int threads_before = thread_count();
    vr::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto p = enc::spawn_encoder_pipeline(enc::recording_encoder_config(), std::move(fd), file);
    if (!p) {
      failed = true;
      return;
    }
    pipeline_threads = std::max(pipeline_threads, thread_count() - threads_before);
    auto next = Clock::now();
    for (size_t off = 0; off < pcm.size(); off += 480) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(10);
      p->send_samples(std::span<const float>(pcm).subspan(off, std::min<size_t>(480, pcm.size() - off)));
    }
    p->send(enc::EncoderMessage::finish());
    auto r = enc::stop_encoder_pipeline(*p);
    encoder_cpu.push_back((cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self0));
    std::filesystem::remove(file);
    failed = failed || static_cast<bool>(r.error);
  };
  for (auto _ : state) {
    for (int run = 0; run < kRuns && !failed; ++run) {
      if (run % 2 == 0) {
        run_pipeline();
        bare.push_back(paced_bare_opus_cpu(pcm));
      } else {
        bare.push_back(paced_bare_opus_cpu(pcm));
        run_pipeline();
      }
    }
    if (failed) {
      state.SkipWithError("pipeline failed");
      return;
    }
  }
  state.counters["runs"] = kRuns;
  state.counters["pipeline_threads"] = pipeline_threads;  // besides the feeding thread
  state.counters["bare_threads"] = 1;
  state.counters["encoder_cpu_ms_per_s"] = 1000 * median(encoder_cpu) / kSeconds;
  state.counters["bare_cpu_ms_per_s"] = 1000 * median(bare) / kSeconds;
  state.counters["bare_vs_encoder_cpu"] = median(bare) / median(encoder_cpu);
}
BENCHMARK(BM_EncoderPipelinePaced)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
