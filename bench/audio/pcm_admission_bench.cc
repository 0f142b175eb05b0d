// The system-audio worker's per-packet path (read the packet, convert it to f32, fold
// and resample it to 48 kHz mono, meter it, hand it to the encoder through the PCM
// bridge), against a bare copy of the same packets, in the same run. Packets are 10 ms
// of stereo; the figures are per packet: median, 99th percentile and worst case, and
// the worst case as a share of the 10 ms packet period. On a busy machine the worst
// case of either side includes preemption.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/loopback_worker.h"
#include "audio/pcm_bridge.h"
#include "platform/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vr;
using namespace vr::audio;

constexpr int kPackets = 3000;  // 30 s of audio per run

// One packet waiting at a time, served from a prepared buffer.
class OnePacketClient final : public loopback::CaptureClient {
 public:
  OnePacketClient(std::vector<uint8_t> bytes, uint32_t frames) : bytes_(std::move(bytes)), frames_(frames) {}
  Result<loopback::MixFormat> mix_format() override { return loopback::MixFormat{}; }
  Result<loopback::DevicePeriods> device_periods() override { return loopback::DevicePeriods{}; }
  Status initialize(int64_t) override { return {}; }
  Status start() override { return {}; }
  Status stop(std::chrono::milliseconds) override { return {}; }
  Result<std::optional<uint32_t>> next_packet_size() override {
    if (!ready_) return std::optional<uint32_t>();
    return std::optional<uint32_t>(frames_);
  }
  Result<loopback::Packet> read_packet(std::span<uint8_t> buffer) override {
    ready_ = false;
    std::memcpy(buffer.data(), bytes_.data(), bytes_.size());
    qpc_ += 100'000;
    return loopback::Packet{frames_, {}, qpc_, bytes_.size()};
  }
  void arm() { ready_ = true; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t frames_;
  bool ready_ = false;
  uint64_t qpc_ = 10'000'000;
};

std::vector<uint8_t> stereo_tone(uint32_t rate, uint32_t frames) {
  std::vector<float> s(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    const float v = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    s[2 * i] = v;
    s[2 * i + 1] = -v;
  }
  std::vector<uint8_t> bytes(s.size() * 4);
  std::memcpy(bytes.data(), s.data(), bytes.size());
  return bytes;
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["worst_us"] = us.back();
  state.counters["worst_of_period_pct"] = us.back() / 10'000.0 * 100.0;
}

void BM_Admission(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  const uint32_t frames = rate / 100;
  OnePacketClient client(stereo_tone(rate, frames), frames);
  auto [tx, rx] = channel<encoder::EncoderMessage>();
  CaptureCounters stats;
  ManualClock clock;
  CaptureContext ctx;
  ctx.capture_request_id = "bench";
  ctx.epoch = 1;
  ctx.bridge = new_pcm_bridge(std::move(tx));
  ctx.record_first_packet = [] { return true; };
  ctx.first_packet_claimed = std::make_shared<std::atomic<bool>>(true);
  ctx.outcome = std::make_shared<CaptureOutcomeState>();
  ctx.stop = std::make_shared<std::atomic<bool>>(false);
  ctx.stats = &stats;
  ctx.clock = &clock;
  ctx.admission_hns = 1;
  ctx.sample_rate = rate;
  ctx.channels = 2;
  ctx.bits_per_sample = 32;
  ctx.bytes_per_frame = 8;
  ctx.normalizer.emplace(encoder::StreamNormalizer::create(rate, 2).value());  // as the worker does
  std::vector<double> us;
  us.reserve(kPackets * 8);
  std::optional<encoder::EncoderMessage> m;
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      client.arm();
      const auto t0 = Clock::now();
      PollResult r = admit_wasapi_packets(client, ctx);
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(r);
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      clock.advance(std::chrono::milliseconds(10));
      while (rx.try_recv(m) == RecvStatus::kValue) benchmark::DoNotOptimize(m);
    }
  }
  report(state, us);
}

// The same packets, copied out and nothing else.
void BM_BareCopy(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  const uint32_t frames = rate / 100;
  OnePacketClient client(stereo_tone(rate, frames), frames);
  std::vector<double> us;
  us.reserve(kPackets * 8);
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      client.arm();
      const auto t0 = Clock::now();
      std::vector<uint8_t> buffer(static_cast<size_t>(frames) * 8);
      auto p = client.read_packet(buffer);
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(buffer.data());
      const auto t1 = Clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  report(state, us);
}

}  // namespace

BENCHMARK(BM_Admission)->Arg(48000)->Arg(44100)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCopy)->Arg(48000)->Arg(44100)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
