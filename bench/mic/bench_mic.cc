// The microphone's capture callback path (fold, normalize, meter, push) per 10 ms
// block, with its worst case, and the recording plane's forwarding throughput; the
// bare streaming normalizer is the library limit the callback is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "encoder/normalize.h"
#include "fakes/fake_audio.h"
#include "mic/capture_feed.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/threads.h"

namespace {

using namespace vr;
using audio::SampleFormat;

class CountingSink final : public mic::SampleSink {
 public:
  bool send_samples(std::vector<float> samples) override {
    benchmark::DoNotOptimize(samples.data());
    return true;
  }
};

class NullChannel final : public ipc::Channel {
 public:
  Status send(std::string json) override {
    benchmark::DoNotOptimize(json.data());
    return {};
  }
};

std::vector<float> tone_block(uint32_t rate, uint16_t channels, size_t frames) {
  std::vector<float> v(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const float s = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / static_cast<float>(rate));
    for (uint16_t c = 0; c < channels; ++c) v[i * channels + c] = s;
  }
  return v;
}

// A capture stream on the fake host, with a plane that forwards to a sink.
struct CaptureRig {
  std::shared_ptr<audio::fake::FakeAudioHost> host = std::make_shared<audio::fake::FakeAudioHost>();
  std::shared_ptr<audio::fake::FakeInputDevice> dev;
  std::shared_ptr<mic::MicCaptureFeed> feed = std::make_shared<mic::MicCaptureFeed>(false);
  std::optional<mic::MicStreamHandle> handle;
  std::shared_ptr<mic::ForwardingPlane> plane;

  CaptureRig(std::vector<audio::ConfigRange> ranges, audio::StreamConfig def) {
    audio::fake::FakeDeviceSpec spec;
    spec.id = "bench";
    spec.name = "bench";
    spec.configs = std::move(ranges);
    spec.default_config = def;
    dev = host->add_device(spec);
    host->set_default(dev);
    auto r = mic::open_mic_stream(std::nullopt, std::make_shared<NullChannel>(), feed, true,
                                  mic::MicStreamDeps{host, nullptr, nullptr});
    if (!r.ok()) std::abort();
    handle = std::move(r.handle);
    auto made = mic::create_recording_plane(default_spawner());
    if (!made) std::abort();
    plane = made->second;
    mic::install_capture_producer(*feed, std::move(made->first));
    mic::attach_sink(*plane->sink_slot(), std::make_unique<CountingSink>());
    mic::resolve_attach(*plane);
  }
  ~CaptureRig() {
    handle->shut_down();
    plane->request_stop();
    plane->join_within(5000);
  }
};

template <class Deliver>
void run_blocks(benchmark::State& state, CaptureRig& rig, Deliver deliver) {
  double worst_us = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    deliver();
    const auto t1 = std::chrono::steady_clock::now();
    worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Keep within the plane's budget: the bench measures the callback, not drops.
    state.PauseTiming();
    while (rig.plane->record()->in_flight.load() > 96000) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.counters["max_us"] = benchmark::Counter(worst_us);
  state.counters["us_per_block"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const auto snap = rig.plane->take_ingest_snapshot();
  state.counters["dropped_chunks"] = benchmark::Counter(static_cast<double>(snap.dropped_chunks));
}

// 44.1 kHz stereo f32, 441 frames (10 ms): fold, streaming resample, meter, push.
void BM_CaptureCallback_44k1Stereo(benchmark::State& state) {
  CaptureRig rig({audio::fake::range(2, 44100, 44100, SampleFormat::F32)}, {2, 44100, SampleFormat::F32});
  const auto block = tone_block(44100, 2, 441);
  run_blocks(state, rig, [&] { rig.dev->deliver_f32(block); });
}
BENCHMARK(BM_CaptureCallback_44k1Stereo)->Unit(benchmark::kMicrosecond);

// 48 kHz mono i16, 480 frames: scale, meter, push (no conversion).
void BM_CaptureCallback_48kMonoI16(benchmark::State& state) {
  CaptureRig rig({audio::fake::range(1, 48000, 48000, SampleFormat::I16)}, {1, 48000, SampleFormat::I16});
  std::vector<int16_t> block(480);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(8000 * std::sin(0.06 * double(i)));
  run_blocks(state, rig, [&] { rig.dev->deliver_i16(block); });
}
BENCHMARK(BM_CaptureCallback_48kMonoI16)->Unit(benchmark::kMicrosecond);

// The library limit: the streaming normalizer alone on the same blocks.
void BM_NormalizerOnly_44k1Stereo(benchmark::State& state) {
  auto n = encoder::StreamNormalizer::create(44100, 2);
  if (!n) std::abort();
  const auto block = tone_block(44100, 2, 441);
  for (auto _ : state) {
    auto out = n->push(block);
    benchmark::DoNotOptimize(out);
  }
  state.counters["us_per_block"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalizerOnly_44k1Stereo)->Unit(benchmark::kMicrosecond);

// Producer push of 4,800-sample chunks through "mic-fwd" to a sink, waited until all
// are forwarded: the plane's end-to-end throughput in samples per second.
void BM_PlaneForwarding(benchmark::State& state) {
  auto made = mic::create_recording_plane(default_spawner());
  if (!made) std::abort();
  auto producer = std::move(made->first);
  auto plane = made->second;
  mic::attach_sink(*plane->sink_slot(), std::make_unique<CountingSink>());
  mic::resolve_attach(*plane);
  const std::vector<float> chunk(4800, 0.25f);
  const int batch = 32;  // 153,600 samples, inside the 192,000-sample budget
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) producer->push(chunk);
    const uint64_t target = plane->record()->offered.load();
    while (plane->record()->forwarded.load() + plane->record()->dropped_samples.load() < target) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch * 4800);
  state.counters["dropped_chunks"] = benchmark::Counter(static_cast<double>(plane->take_ingest_snapshot().dropped_chunks));
  producer.reset();
  plane->request_stop();
  plane->join_within(5000);
}
BENCHMARK(BM_PlaneForwarding)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
