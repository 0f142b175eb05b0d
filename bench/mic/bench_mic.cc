// The microphone's capture callback path (fold, normalize, meter, push) per 10 ms
// block, with its worst case, its tail beside a same-run noise reference and its heap
// allocations, and the recording plane's forwarding throughput; the
// bare streaming normalizer is the library limit the callback is measured against.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "encoder/normalize.h"
#include "fakes/fake_audio.h"
#include "messages/json.h"
#include "mic/capture_feed.h"
#include "mic/level_courier.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/clock.h"
#include "platform/threads.h"

// Heap allocations counted while g_counting is set on the calling thread.
namespace {
thread_local bool g_counting = false;
std::atomic<size_t> g_allocations{0};
void* counted_new(size_t n) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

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

// A level channel whose send does real work, as a page's bridge does: it reads the
// message back, writes it out again and hands it to the kernel, then spends about
// 100 us more. It runs on the courier's thread, never on the audio callback's.
class WorkingChannel final : public ipc::Channel {
 public:
  WorkingChannel() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~WorkingChannel() override { ::close(fd_); }
  Status send(std::string json) override {
    auto parsed = messages::parse_json(json);
    std::string again = parsed.ok() ? messages::to_json(*parsed) : json;
    (void)!::write(fd_, again.data(), again.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (std::chrono::steady_clock::now() < until) {
    }
    sent_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  int fd_;
  std::atomic<uint64_t> sent_{0};
};

// A fixed amount of arithmetic: the noise reference. Whatever the machine does to it
// (interrupts, other threads, frequency changes) it does to the callback too.
[[gnu::noinline]] float busy_loop(uint32_t rounds) {
  float x = 1.0f;
  for (uint32_t i = 0; i < rounds; ++i) {
    x = x * 1.0000001f + 0.0000001f;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

double percentile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// The capture callback's tail latency, 44.1 kHz stereo f32 in 10 ms blocks through the
// converter, meter and plane, each block timed on its own and followed by a busy loop
// calibrated to the callback's median: the same-run noise reference. Arg 0: a level
// channel that does nothing; arg 1: one whose send does real work (on the courier's
// thread). The injected clock moves 10 ms per block, so a level leaves every 67 ms of
// audio as in a live capture. Counters: microseconds at the median, the 99.99th
// percentile and worst, for the callback (cb_) and the reference (ref_); their
// 99.99th-percentile ratio; heap allocations per block on the callback.
void BM_CaptureCallbackTail(benchmark::State& state) {
  const bool working = state.range(0) == 1;
  auto host = std::make_shared<audio::fake::FakeAudioHost>();
  audio::fake::FakeDeviceSpec spec;
  spec.id = "bench";
  spec.name = "bench";
  spec.default_config = {2, 44100, SampleFormat::F32};
  auto dev = host->add_device(spec);
  host->set_default(dev);
  auto feed = std::make_shared<mic::MicCaptureFeed>(false);
  auto clock = std::make_shared<ManualClock>();
  auto working_channel = std::make_shared<WorkingChannel>();
  ipc::ChannelPtr channel = working ? ipc::ChannelPtr(working_channel) : std::make_shared<NullChannel>();
  auto courier = mic::LevelCourier::threaded();
  auto opened = mic::open_mic_stream(std::nullopt, channel, feed, true, mic::MicStreamDeps{host, clock, courier});
  if (!opened.ok()) std::abort();
  auto made = mic::create_recording_plane(default_spawner());
  if (!made) std::abort();
  auto plane = made->second;
  mic::install_capture_producer(*feed, std::move(made->first));
  mic::attach_sink(*plane->sink_slot(), std::make_unique<CountingSink>());
  mic::resolve_attach(*plane);
  const audio::DataCallback callback = dev->data_callback_for_test();
  const auto samples = tone_block(44100, 2, 441);
  const audio::InputBlock block{samples.data(), nullptr, samples.size()};
  using Clock = std::chrono::steady_clock;
  const auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };

  // Calibrate the reference to the callback's median.
  std::vector<double> warm;
  for (int i = 0; i < 2000; ++i) {
    clock->advance(std::chrono::milliseconds(10));
    const auto t0 = Clock::now();
    callback(block);
    warm.push_back(micros(Clock::now() - t0));
    while (plane->record()->in_flight.load() > 96000) std::this_thread::yield();
  }
  const double median = percentile(warm, 0.5);
  uint32_t rounds = 1000;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    busy_loop(rounds);
    const double took = std::max(micros(Clock::now() - t0), 0.01);
    rounds = std::max<uint32_t>(1, static_cast<uint32_t>(rounds * median / took));
  }

  constexpr int kBlocks = 200000;  // 2,000 s of audio
  std::vector<double> cb, ref;
  cb.reserve(kBlocks);
  ref.reserve(kBlocks);
  size_t allocs = 0;
  for (auto _ : state) {
    cb.clear();
    ref.clear();
    const size_t before = g_allocations.load();
    for (int i = 0; i < kBlocks; ++i) {
      clock->advance(std::chrono::milliseconds(10));
      g_counting = true;
      const auto t0 = Clock::now();
      callback(block);
      const auto t1 = Clock::now();
      g_counting = false;
      busy_loop(rounds);
      const auto t2 = Clock::now();
      cb.push_back(micros(t1 - t0));
      ref.push_back(micros(t2 - t1));
      if ((i & 63) == 0) {
        while (plane->record()->in_flight.load() > 96000) std::this_thread::yield();
      }
    }
    allocs = g_allocations.load() - before;
  }
  state.counters["cb_p50_us"] = percentile(cb, 0.5);
  state.counters["cb_p9999_us"] = percentile(cb, 0.9999);
  state.counters["cb_max_us"] = cb.back();
  state.counters["ref_p50_us"] = percentile(ref, 0.5);
  state.counters["ref_p9999_us"] = percentile(ref, 0.9999);
  state.counters["ref_max_us"] = ref.back();
  state.counters["p9999_ratio"] = state.counters["cb_p9999_us"] / state.counters["ref_p9999_us"];
  state.counters["allocs_per_block"] = static_cast<double>(allocs) / kBlocks;
  state.counters["levels_sent"] = static_cast<double>(working ? working_channel->sent() : 0);
  state.counters["dropped_chunks"] = static_cast<double>(plane->take_ingest_snapshot().dropped_chunks);
  opened.handle->shut_down();
  plane->request_stop();
  plane->join_within(5000);
}
BENCHMARK(BM_CaptureCallbackTail)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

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
